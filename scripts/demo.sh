#!/usr/bin/env bash
# The README's main job: start the reader daemon on the built-in terminal's
# platform (screens offscreen, shell commands journaled, a simulated
# Mastercard card in the field) and pay through it with the demo host
# application, writing the screens it passes through as pictures; then the
# daemon in test mode with a MIFARE card; then payments through the built-in
# reader alone with cards that approve offline and go online.
#
# With --sundal, instead: the daemon on the external vending terminal's
# platform, linked to the terminal simulator over a pseudo-terminal, and the
# same payment through it; the commands the terminal received are listed.
#
# Usage: bash scripts/demo.sh [--sundal] [build folder] [screens folder]
#   (defaults: build, and demo-screens in the current folder)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sundal=0
args=()
for a in "$@"; do
    if [[ "$a" == "--sundal" ]]; then sundal=1; else args+=("$a"); fi
done
set -- "${args[@]+"${args[@]}"}"
build="$(cd "${1:-build}" && pwd)"
daemon="$build/bin/tarvi_reader"
host="$build/bin/tarvi_demo_host"
payer="$build/bin/reader_demo"
for f in "$daemon" "$host" "$payer"; do
    [[ -x "$f" ]] || { echo "demo: $f is missing; build first" >&2; exit 1; }
done

screens="$(mkdir -p "${2:-demo-screens}" && cd "${2:-demo-screens}" && pwd)"
rm -f "$screens"/*.png
freeport() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

native="$(mktemp -d)"
work="$(mktemp -d)"
pid=""
simpid=""
cleanup() {
    for p in "$pid" "$simpid"; do
        if [[ -n "$p" ]] && kill -0 "$p" 2>/dev/null; then
            kill "$p" 2>/dev/null || true
            wait "$p" 2>/dev/null || true
        fi
    done
    rm -rf "$work" "$native"
}
trap cleanup EXIT
status=0

if [[ "$sundal" == 1 ]]; then
    # The terminal simulator on a pseudo-terminal, an EMV card in its field;
    # it writes one line for every command it receives.
    /usr/bin/python3 "$root/tools/sundal_sim/sundal_sim.py" --proto-py "$build/platform/sundal_proto/python" \
        --pty --token 2:04A1B2C3 --log --detached >"$work/terminal.json" 2>"$work/terminal.log" &
    simpid=$!
    for _ in $(seq 100); do [[ -s "$work/terminal.json" ]] && break; sleep 0.1; done
    line="$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pty"])' "$work/terminal.json")"
    port="$(freeport)"
    echo "demo: starting tarvi_reader --hw_type sundal on 127.0.0.1:$port, the terminal on $line"
    echo "demo: (the daemon reboots the terminal and waits for it before it serves)"
    (
        cd "$work"
        TQD_DRY_RUN_SHELL=1 exec "$daemon" --hw_type sundal --sundal_serial "$line" \
            --ip_addr 127.0.0.1 --tcp_port "$port" --lang en
    ) &
    pid=$!
    "$host" 127.0.0.1 "$port" pay || status=$?
    echo "demo: what the terminal received:"
    sed 's/^/  /' "$work/terminal.log"
    echo "demo: daemon journal:"
    sed 's/^/  /' "$work/journals/tqd.journal"
    exit "$status"
fi

# The built-in terminal: its reader reads the contactless configuration and
# CA keys from mps/, its screens take the style sheet from qss/. The contact
# driver is pointed into the working folder, so no GPIO line of this machine
# is touched.
mkdir -p "$native/mps" "$native/qss"
cp "$root/share/mps/emv_config.xml" "$native/mps/emv_config.xml"
cp "$root/share/cardsim/public_keys.xml" "$native/mps/public_keys.xml"
cp "$root/share/qss/style.css" "$native/qss/style.css"
port="$(freeport)"
echo "demo: starting tarvi_reader --hw_type native on 127.0.0.1:$port (screens offscreen, a Mastercard card)"
(
    cd "$native"
    QT_QPA_PLATFORM=offscreen TQD_DRY_RUN_SHELL=1 TQD_SCREENSHOT_DIR="$screens" \
    BKR_CONTACTLESS_SCENARIO="$root/share/cardsim/scenario_mastercard.json" \
    BKR_CONTACT_L1_GPIO_ROOT="$native/no-gpio" BKR_CONTACT_L1_DEVICE_DIR="$native/no-dev" \
    BKR_CONTACT_L1_HWREVISION="$native/no-hwrevision" \
        exec "$daemon" --hw_type native --ip_addr 127.0.0.1 --tcp_port "$port" --lang en
) &
pid=$!
"$host" 127.0.0.1 "$port" pay || status=$?
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""
echo "demo: daemon journal:"
sed 's/^/  /' "$native/journals/tqd.journal"
echo "demo: the screens of that payment, as the terminal showed them:"
ls "$screens" | sed "s|^|  $screens/|"

# Test mode: a MIFARE card and a canned payment from testdump.json.
echo
cp "$root/share/testdump.json" "$work/testdump.json"
port="$(freeport)"
echo "demo: starting tarvi_reader in test mode on 127.0.0.1:$port (working folder $work)"
(
    cd "$work"
    # Test components for the hardware; shell commands are journaled, not run.
    OVK_AUTO_TESTS_MODE=1 OVK_AUTO_TESTS_VIRTUAL_SAM=1 TQD_DRY_RUN_SHELL=1 \
        exec "$daemon" --ip_addr 127.0.0.1 --tcp_port "$port" --lang en
) &
pid=$!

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
# A chip card in the contact slot: the facade pays it through the contact
# driver, which talks T=0 to the simulated card over a pseudo-terminal.
echo
echo "demo: paying a contact card with share/cardsim/contact_emv.json"
"$payer" --share "$root/share" --amount 250 --contact "$root/share/cardsim/contact_emv.json" || status=$?
exit "$status"
