#!/usr/bin/env bash
# The GStreamer element from the build tree (gst-inspect documents it) and
# from a temporary prefix: the installed plugin runs in gst-launch with the
# model installed beside the library and finds the photo's face where the
# installed `facescan detect` finds it for a video frame.
set -euo pipefail
build=$1
photo=$2
# A sanitizer build's plugin needs its runtime loaded first.
preload=${3:-}
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
# A registry of our own, so that no other run's plugin list is read or written.
export GST_REGISTRY="$work/registry.bin"
fail() { echo "gst install test: $*"; exit 1; }

gst() {
  if [ -n "$preload" ]; then
    LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 "$@"
  else
    "$@"
  fi
}

inspect=$(GST_PLUGIN_PATH="$build/gstreamer" gst gst-inspect-1.0 facescan) || fail "gst-inspect-1.0 cannot load the element"
for text in "Long-name *Face detector" "Filter/Analyzer/Video" '"facescan" element message' \
            "model *: The model file" "bias *: " "draw *: Draw a red box" "threads *: " "GRAY8"; do
  grep -q "$text" <<<"$inspect" || fail "gst-inspect-1.0 facescan does not show: $text"
done

cmake --install "$build" --prefix "$prefix" >/dev/null
plugin=$(find "$prefix" -name libgstfacescan.so | head -n 1)
[ -n "$plugin" ] || fail "libgstfacescan.so was not installed"
case "$plugin" in */gstreamer-1.0/libgstfacescan.so) ;; *) fail "the plugin is not in a gstreamer-1.0 folder: $plugin" ;; esac
cd "$work"
# No model= given: the element must find the installed one.
GST_PLUGIN_PATH=$(dirname "$plugin") gst gst-launch-1.0 -m filesrc location="$photo" ! decodebin ! videoconvert ! \
  imagefreeze num-buffers=2 ! facescan ! fakesink > launch.txt 2>&1 || { cat launch.txt; fail "gst-launch-1.0 failed"; }
"$prefix/bin/facescan" detect --json --fit 640x480 --phases 1 "$photo" > cli.json
python3 - launch.txt cli.json <<'PY' || fail "the element's messages differ from facescan detect"
import json, re, sys
text = open(sys.argv[1]).read()
box = json.load(open(sys.argv[2]))["images"][0]["detections"][0]["box"]
messages = [line for line in text.splitlines() if "(element): facescan," in line]
assert len(messages) == 2, f"{len(messages)} facescan messages, not one a frame:\n{text}"
for line in messages:
    lefts = [float(v) for v in re.findall(r"left\\=\\\(double\\\)([-0-9.e+]+)", line)]
    tops = [float(v) for v in re.findall(r"top\\=\\\(double\\\)([-0-9.e+]+)", line)]
    assert len(lefts) == 1 and len(tops) == 1, line
    assert abs(lefts[0] - box["left"]) < 1e-9 and abs(tops[0] - box["top"]) < 1e-9, (line, box)
PY
echo "gst install test: gst-inspect documents the element; the installed plugin found its model and the face"
