#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed
# `facescan detect` on the bundled photo from a directory with no model in
# it, so the program must find the model installed beside it.
set -euo pipefail
build=$1
photo=$2
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/facescan share/facescan/korva.dat share/man/man1/facescan.1 share/doc/facescan/LICENSE; do
  [ -e "$prefix/$file" ] || { echo "install test: $file was not installed"; exit 1; }
done
cd "$work"
"$prefix/bin/facescan" --version
"$prefix/bin/facescan" detect --json "$photo" > result.json
grep -q '"detections"' result.json || { echo "install test: no detection report"; exit 1; }
echo "install test: the installed facescan found its model and ran"
