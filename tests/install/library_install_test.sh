#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small outside
# program against the installed library twice, through pkg-config and
# through the CMake package, then runs each from a directory with no model.
set -euo pipefail
build=$1
# A sanitizer build's library needs the outside program built the same way.
flags=${2:-}
source_dir=$(cd "$(dirname "$0")/consumer" && pwd)
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libfacescan.so' | head -n 1)")
[ -n "$libdir" ] || { echo "library install test: libfacescan.so was not installed"; exit 1; }
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cd "$work"

expect_run() {
  local out
  out=$(LD_LIBRARY_PATH="$libdir" "$1")
  echo "$out"
  grep -q "model $prefix/share/facescan/korva.dat" <<<"$out" || { echo "library install test: $1 did not find the installed model"; exit 1; }
  grep -q "^caught: .*stride" <<<"$out" || { echo "library install test: $1 did not get the stride error"; exit 1; }
}

# shellcheck disable=SC2046
g++ -std=c++17 $flags -o consumer-pkgconfig "$source_dir/main.cpp" $(pkg-config --cflags --libs facescan)
expect_run ./consumer-pkgconfig

cmake -S "$source_dir" -B cmake-build -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build cmake-build >/dev/null
expect_run cmake-build/consumer
echo "library install test: built through pkg-config and the CMake package, both ran"
