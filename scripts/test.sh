#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
build=${HALVORIX_BUILD_DIR:-$top/build}
cd "$build"
# Every test waits on what it waits for, not on the machine's speed, so the
# suite runs once, a test a processor, and a failure is a failure.
ctest --output-on-failure -j "$(nproc)" "$@"
