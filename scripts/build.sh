#!/usr/bin/env bash
# Configures and builds everything (the executable, the tests, the benchmarks)
# into build/ (or $HALVORIX_BUILD_DIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${HALVORIX_BUILD_DIR:-$top/build}
# Lets a fresh clone elsewhere on this machine reuse the compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/}
export CCACHE_NOHASHDIR=1
# CI only has to know that the benchmarks still build: it builds them
# unoptimised (.ci/run sets HALVORIX_BENCH_MEASURED=OFF; so does CI=true),
# which they say when run (bench/CMakeLists.txt). Anywhere else they are
# built to measure with.
measured=${HALVORIX_BENCH_MEASURED:-ON}
if [ -z "${HALVORIX_BENCH_MEASURED:-}" ] && [ "${CI:-}" = true ]; then measured=OFF; fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DHALVORIX_BENCH_MEASURED=$measured >/dev/null
fi
# -l: start no new job while the machine is busy with twice as much work as it
# has processors (other builds on a shared machine); a machine of its own
# still runs a job a processor.
cmake --build "$build" -j "$(nproc)" "$@" -- -l "$(( $(nproc) * 2 ))"
