#!/usr/bin/env bash
# The README's main job: start the reader daemon in test mode and drive it
# with the demo host application (wait for a card, authenticate and read a
# MIFARE block, debit a value block, run a payment); then pay with simulated
# Mastercard cards through the built-in reader and the whole kernel stack.
#
# Usage: bash scripts/demo.sh [build folder]   (default: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
daemon="$build/bin/tarvi_reader"
host="$build/bin/tarvi_demo_host"
payer="$build/bin/reader_demo"
for f in "$daemon" "$host" "$payer"; do
    [[ -x "$f" ]] || { echo "demo: $f is missing; build first" >&2; exit 1; }
done

# Start-up expects its test card in the working folder; the locale files
# are beside the program already.
work="$(mktemp -d)"
cp "$root/share/testdump.json" "$work/testdump.json"
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

pid=""
cleanup() {
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "demo: starting tarvi_reader in test mode on 127.0.0.1:$port (working folder $work)"
(
    cd "$work"
    # Test components for the hardware; shell commands are journaled, not run.
    OVK_AUTO_TESTS_MODE=1 OVK_AUTO_TESTS_VIRTUAL_SAM=1 TQD_DRY_RUN_SHELL=1 \
        exec "$daemon" --ip_addr 127.0.0.1 --tcp_port "$port" --lang en
) &
pid=$!

status=0
"$host" 127.0.0.1 "$port" || status=$?

if ! kill -0 "$pid" 2>/dev/null; then
    echo "demo: the daemon ended early; its journal:" >&2
    cat "$work/journals/tqd.journal" >&2 || true
    exit 1
fi
echo "demo: daemon journal:"
sed 's/^/  /' "$work/journals/tqd.journal"

# Second demo: contactless payments through the built-in reader with a card
# that approves offline (CDA) and one that asks for online authorisation.
for scenario in scenario_mastercard.json scenario_mastercard_online.json; do
    echo
    echo "demo: paying through the built-in reader with share/cardsim/$scenario"
    "$payer" --share "$root/share" --amount 250 "$root/share/cardsim/$scenario" || status=$?
done
exit "$status"
