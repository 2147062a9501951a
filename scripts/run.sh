#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: the
# reader daemon on simulated hardware with a demo payment. Options go to
# scripts/demo.sh (--sundal: the external vending terminal's simulator).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
# The programs only: tests and benchmarks are the test script's business.
# Optimised as a release, without debug information, which costs a sixth of
# the build time on a small machine and nothing the demo shows.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DZU_TESTS=OFF -DZU_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"

if [ -x build/bin/tarvi_reader ] && [ -x scripts/demo.sh ]; then
    exec bash scripts/demo.sh build "$@"
fi
echo
echo "Built into build/bin:"
ls build/bin | sed 's/^/  /'
echo "The reader daemon is not part of this build yet, so there is no demo payment to run."
