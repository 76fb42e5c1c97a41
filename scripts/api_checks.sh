#!/usr/bin/env bash
# Fetches the npm packages the API document's test validates with (a
# standard OpenAPI validator and a JSON Schema validator), from the npm
# registry, into .deps/api_checks/ (git ignores it; $HALVORIX_API_CHECKS_DIR
# moves it). Every package is the one the lock file of scripts/api_checks/
# names, checked against its pinned sha512 by `npm ci`; a folder already
# installed from the same lock file is left alone. The checking script itself
# (scripts/api_checks/check.mjs) runs from the checkout. Nothing runs when node is
# not there: the test then says it skipped.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
src=$top/scripts/api_checks
dest=${HALVORIX_API_CHECKS_DIR:-$top/.deps/api_checks}

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "api_checks: no node or npm; the API document's validation test will skip"
  exit 0
fi
want=$(openssl dgst -sha512 -binary "$src/package-lock.json" | base64 -w0)
if [ -f "$dest/.pinned" ] && [ "$(cat "$dest/.pinned")" = "$want" ] && [ -d "$dest/node_modules" ]; then exit 0; fi
rm -rf "$dest.new"
mkdir -p "$dest.new"
cp "$src/package.json" "$src/package-lock.json" "$dest.new/"
echo "fetching the API checks' packages"
(cd "$dest.new" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
echo "$want" >"$dest.new/.pinned"
rm -rf "$dest"
mv "$dest.new" "$dest"
