#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds the host example
# (tools/host_example) out of tree against that copy twice, through
# find_package(TarviReaderClient) and through pkg-config, then runs both
# against the installed daemon in test mode.
#
# Usage: bash scripts/install_check.sh <build folder> [compiler flags]
#   The flags are those the build was made with that a program linking its
#   libraries needs too (the sanitizers of an instrumented build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
flags="${2:-}"
cxx="${CXX:-c++}"

work="$(mktemp -d)"
pid=""
cleanup() {
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in bin/tarvi_reader share/tarvi_reader/testdump.json include/tarvi_reader/zu/tqc/tarvi_reader_client.h; do
    [[ -e "$prefix/$f" ]] || { echo "install: $f is missing"; exit 1; }
done

echo "install: the host example with find_package"
cmake -S "$root/tools/host_example" -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" ||
    { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/with-cmake" >"$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }

echo "install: the host example with pkg-config"
pc="$(dirname "$(find "$prefix" -name tarvi_reader_client.pc | head -n 1)")"
export PKG_CONFIG_PATH="$pc"
libdir="$(pkg-config --variable=libdir tarvi_reader_client)"
# shellcheck disable=SC2086,SC2046  # word splitting is what pkg-config's output needs
"$cxx" -std=c++17 $flags $(pkg-config --cflags tarvi_reader_client) "$root/tools/host_example/host_example.cpp" \
    -o "$work/with-pkg-config" $(pkg-config --libs tarvi_reader_client) -Wl,-rpath,"$libdir"

freeport() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
mkdir "$work/daemon"
cp "$prefix/share/tarvi_reader/testdump.json" "$work/daemon/"
port="$(freeport)"
(
    cd "$work/daemon"
    OVK_AUTO_TESTS_MODE=1 OVK_AUTO_TESTS_VIRTUAL_SAM=1 TQD_DRY_RUN_SHELL=1 \
        exec "$prefix/bin/tarvi_reader" --ip_addr 127.0.0.1 --tcp_port "$port" --lang en
) >"$work/daemon.log" 2>&1 &
pid=$!

status=0
for host in "$work/with-cmake/tarvi_host_example" "$work/with-pkg-config"; do
    echo "install: $(basename "$host") against the installed daemon"
    "$host" 127.0.0.1 "$port" | sed 's/^/  /' || status=1
    [[ "${PIPESTATUS[0]}" -eq 0 ]] || status=1
done
if [[ "$status" -ne 0 ]] || ! kill -0 "$pid" 2>/dev/null; then
    echo "install: the host example failed; the daemon's output and journal:"
    cat "$work/daemon.log" "$work/daemon/journals/tqd.journal" 2>/dev/null || true
    exit 1
fi
echo "install: both ways build and talk to the installed daemon"
