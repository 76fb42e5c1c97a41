#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
build=${HALVORIX_BUILD_DIR:-$top/build}
cd "$build"
# A road test that runs real daemons can starve when every core runs tests;
# what failed in the parallel run is run again alone, one at a time.
ctest --output-on-failure -j "$(nproc)" "$@" || ctest --output-on-failure --rerun-failed "$@"
