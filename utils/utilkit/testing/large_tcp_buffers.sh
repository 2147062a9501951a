#!/bin/sh
# Runs a command on a loopback of its own (a new network namespace) whose
# connections let their buffers grow to hundreds of megabytes, as some
# machines' settings and kernels do: tests that count on a peer that does not
# read filling the buffers must set them by hand.
# Needs the right to make a namespace (root); skipped (77) without it.
# Usage: large_tcp_buffers.sh <command> [<argument>...]
set -u
if ! unshare -n true 2>/dev/null; then
    echo "no network namespace can be made here: skipped"
    exit 77
fi
exec unshare -n sh -c '
    set -e
    ip link set lo up
    # A large first window on the loopback lets the buffers grow at once.
    ip route replace local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1 initcwnd 5000
    echo "4096 16384 1073741824" >/proc/sys/net/ipv4/tcp_wmem
    echo "4096 131072 1073741824" >/proc/sys/net/ipv4/tcp_rmem
    exec "$@"' large_tcp_buffers "$@"
