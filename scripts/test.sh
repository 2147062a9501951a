#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with AddressSanitizer and
# UBSan, runs CTest, then builds the libFuzzer targets with clang and runs
# each for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
# Paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
jobs=$(nproc)
fuzz_seconds=${ZU_FUZZ_SECONDS:-10}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

echo "== build with sanitizers"
cmake -S . -B build-asan -G Ninja -DZU_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j "$jobs"

echo "== tests"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300

echo "== thread tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DZU_TSAN=ON -DZU_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_all
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 -L tsan --no-tests=ignore

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZU_FUZZ=ON -DZU_TESTS=OFF -DZU_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_all
fuzz_failed=0
for target in build-fuzz/fuzzers/*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    work=$(mktemp -d)
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work.log" 2>&1; then
        echo "fuzz $name: clean ($(grep -c '^#' "$work.log" || true) status lines)"
    else
        echo "fuzz $name: FAILED"; tail -n 40 "$work.log"; fuzz_failed=1
    fi
    rm -rf "$work" "$work.log"
done
[ "$fuzz_failed" -eq 0 ] || { echo "a fuzz target failed"; exit 1; }
echo "all tests and fuzz targets passed"
