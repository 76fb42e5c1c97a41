#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent: does
# nothing when everything is already there.
set -euo pipefail

pkgs=(cmake ninja-build g++ git pkg-config ccache mold lld
      nlohmann-json3-dev libyaml-dev libzstd-dev libtree-sitter-dev libssl-dev
      libargon2-dev libsodium-dev libcurl4-openssl-dev libidn2-dev libcli11-dev
      libre2-dev libicu-dev libfmt-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
      libboost-dev libmd4c-dev libmd4c-html0-dev openssl curl ca-certificates
      chromium fonts-liberation)
# The web pages' browser tests drive headless Chromium from node with npm's
# packages; a node that came with its own npm is kept as it is.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
# The build-cache tests build a small Rust tree; a cargo that came with its
# own toolchain manager is kept as it is.
command -v cargo >/dev/null 2>&1 || pkgs+=(cargo)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The merge drivers' tree-sitter grammars (checked against pinned sums).
"$(dirname "$0")/grammars.sh"

# The validators the API document's test runs under node (pinned by a lock file).
"$(dirname "$0")/api_checks.sh"
