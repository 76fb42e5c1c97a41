#!/usr/bin/env bash
# Installs what is needed, builds, and starts the daemon on the default home
# (~/.halvorix, or $HALVORIX_HOME).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" --target halvorix
build=${HALVORIX_BUILD_DIR:-$top/build}
exec "$build/cli/halvorix" "${@:-daemon}"
