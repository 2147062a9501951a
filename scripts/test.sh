#!/usr/bin/env bash
# Runs every test: installs what is missing; builds once with clang,
# AddressSanitizer and UBSan, the libraries instrumented for libFuzzer too,
# so the one build serves the tests and the fuzz targets; runs CTest (which
# also replays every fuzz target's seeds); runs each fuzz target for a few
# seconds, as many side by side as there are cores; builds with
# ThreadSanitizer only what the tsan-labelled tests need and runs those;
# last, installs the build into a temporary prefix and builds a host program
# against it out of tree, through find_package and through pkg-config, that
# talks to the installed daemon.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Paths relative to the checkout, so a fresh clone elsewhere still hits the
# cache; the compiler's own dependency list instead of a second preprocessor
# run on every miss.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
export CC=clang CXX=clang++
jobs=$(nproc)
fuzz_seconds=${ZU_FUZZ_SECONDS:-10}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

started=$(date +%s)
phase() { echo "== $1 ($(( $(date +%s) - started )) s)"; }

# Line tables are all a sanitizer report needs, and -O1 is what the
# sanitizers are made for; both build far faster than -O2 -g. The tests'
# and benchmarks' own code builds fastest unoptimised and without the
# fuzzers' coverage, which only the libraries need.
flags="-O1 -gline-tables-only -DNDEBUG"
configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags"
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)

phase "build with sanitizers and the fuzz targets"
# No benchmarks here: no phase runs them, and they measure nothing under the
# sanitizers; every other build makes them.
cmake -S . -B build-asan "${configure[@]}" -DZU_SANITIZE=ON -DZU_FUZZ=ON -DZU_BENCH=OFF \
    "-DZU_TEST_CODE_OPTIONS=-O0;-fno-sanitize=fuzzer-no-link" >/dev/null
cmake --build build-asan -j "$jobs"

phase "tests"
# Twice as many tests as cores: many of them wait on sockets and timers.
ctest --test-dir build-asan --output-on-failure -j "$((jobs * 2))" --timeout 300

phase "fuzz targets, $fuzz_seconds s each"
fuzz_log=$(mktemp -d)
fuzz() {
    local target=$1 name work
    name=$(basename "$target")
    work="$fuzz_log/$name"
    mkdir -p "$work/corpus"
    local seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" >"$work.log" 2>&1; then
        echo "fuzz $name: clean ($(grep -c '^#' "$work.log" || true) status lines)"
    else
        echo "fuzz $name: FAILED"; tail -n 40 "$work.log"; touch "$fuzz_log/failed"
    fi
}
running=0
for target in build-asan/fuzzers/*; do
    [ -x "$target" ] || continue
    fuzz "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
[ ! -e "$fuzz_log/failed" ] || { echo "a fuzz target failed"; exit 1; }
rm -rf "$fuzz_log"

phase "thread tests under ThreadSanitizer"
# Unoptimised throughout: that builds somewhat faster, and the tsan-labelled
# tests, which mostly wait on threads and sockets, run no slower.
tsan_flags="-O0 -gline-tables-only -DNDEBUG"
cmake -S . -B build-tsan "${configure[@]}" -DZU_TSAN=ON -DZU_BENCH=OFF \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$tsan_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$tsan_flags" >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_all
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir build-tsan --output-on-failure -j "$((jobs * 2))" --timeout 300 -L tsan --no-tests=ignore

phase "installed client and daemon"
# The installed copy is the instrumented one, so the host program links
# the sanitizers' runtime as well.
bash scripts/install_check.sh build-asan "-fsanitize=address,undefined"

phase "done"
echo "all tests and fuzz targets passed"
