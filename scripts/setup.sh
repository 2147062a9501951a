#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demo need.
# Safe to run again: it only calls apt when something is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache git
    clang libclang-rt-14-dev lld
    libgtest-dev libgmock-dev libbenchmark-dev
    libboost-dev libboost-program-options-dev libboost-thread-dev libboost-chrono-dev
    libboost-system-dev libboost-filesystem-dev libboost-date-time-dev libboost-regex-dev
    qtbase5-dev fonts-dejavu-core
    libprotobuf-dev protobuf-compiler
    libflatbuffers-dev flatbuffers-compiler
    libssl-dev libmbedtls-dev libqrencode-dev
    libfmt-dev libspdlog-dev libpugixml-dev rapidjson-dev
    python3 python3-flatbuffers python3-protobuf python3-cryptography
    zbar-tools iproute2
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
