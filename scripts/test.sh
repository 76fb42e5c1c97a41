#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
build=${HALVORIX_BUILD_DIR:-$top/build}
cd "$build"
# Every test waits on what it waits for, not on the machine's speed, so the
# suite runs once, a test a processor, and a failure is a failure. At least
# four at a time: the daemon's road tests spend most of their time waiting
# for the tenant loop's 20 s pauses, not on a processor: on 2 processors the
# suite takes 8.0 minutes four at a time, 13.4 two at a time.
jobs=$(nproc)
if [ "$jobs" -lt 4 ]; then jobs=4; fi
ctest --output-on-failure -j "$jobs" "$@"
