#!/usr/bin/env bash
# Fetches the tree-sitter grammars the merge drivers parse with, from the npm
# registry, into .deps/grammars/ (git ignores it; $HALVORIX_GRAMMARS_DIR
# moves it). Each tarball is checked against its pinned sha512 before it is
# unpacked; a grammar already unpacked from the pinned tarball is left alone.
# Only the generated parser sources and the grammar's LICENSE are kept.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${HALVORIX_GRAMMARS_DIR:-$top/.deps/grammars}

# name version sha512 (npm's dist.integrity) and the folders to keep
grammars=(
  "tree-sitter-typescript 0.23.2 e04JUUKxTT53/x3Uq1zIL45DoYKVfHH4CZqwgZhPg5qYROl5nQjV+85ruFzFGZxu+QeFVbRTPDRnqL9UbU4VeA== typescript/src tsx/src common"
  "tree-sitter-python 0.23.6 yIM9z0oxKIxT7bAtPOhgoVl6gTXlmlIhue7liFT4oBPF/lha7Ha4dQBS82Av6hMMRZoVnFJI8M6mL+SwWoLD3A== src"
  "tree-sitter-go 0.23.4 iQaHEs4yMa/hMo/ZCGqLfG61F0miinULU1fFh+GZreCRtKylFLtvn798ocCZjO2r/ungNZgAY1s1hPFyAwkc7w== src"
  "tree-sitter-rust 0.23.3 uLdZJ1K26EuJTBMJlz1ltTlg7nJyAYThfouXgigf5ixKOasOL5wNrRCpuWTsl6rDcKlZK9UX+annFLqP/kchwQ== src"
)

mkdir -p "$dest"
for entry in "${grammars[@]}"; do
  read -r name version sum rest <<<"$entry"
  read -r -a folders <<<"$rest"
  out="$dest/$name"
  stamp="$out/.pinned"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version $sum" ]; then continue; fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/halvorix-grammar-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "fetching $name@$version"
  (cd "$work" && npm pack "$name@$version" --ignore-scripts --silent >/dev/null)
  tarball="$work/$name-$version.tgz"
  if [ ! -f "$tarball" ]; then
    echo "grammars: npm gave no tarball for $name@$version" >&2
    exit 1
  fi
  got=$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)
  if [ "$got" != "$sum" ]; then
    echo "grammars: $name@$version has sha512-$got, pinned sha512-$sum; not using it" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work"
  rm -rf "$out.new"
  mkdir -p "$out.new"
  cp "$work/package/LICENSE" "$out.new/LICENSE"
  for f in "${folders[@]}"; do
    mkdir -p "$out.new/$(dirname "$f")"
    cp -r "$work/package/$f" "$out.new/$f"
  done
  echo "$version $sum" >"$out.new/.pinned"
  rm -rf "$out"
  mv "$out.new" "$out"
  rm -rf "$work"
  trap - EXIT
done
