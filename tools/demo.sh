#!/usr/bin/env bash
# The library's main job on a built-in example: a relay on loopback. Builds
# libtessara.so and the tessara command, runs the relay setup
# (examples/relay.xml: an IDN-RT server on port 7255 sending on to a device
# at 127.0.0.1:7256), streams a laser test pattern into it as a controller
# would, and reports what reached the device; the device is the virtual
# projector of `tessara view`, which also writes a PNG of what it received.
# Installs what it needs on Debian (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES="cmake make g++ pkg-config libpng-dev libcpp-httplib-dev"
missing=""
for p in $PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q $missing
fi

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSR_TESTS=OFF -DTSR_BENCH=OFF >/dev/null
cmake --build build-demo -j 2 --target tessara tessara_cli
TESSARA=build-demo/tools/tessara
OUT=$(mktemp -d)
PNG=$PWD/build-demo/view
rm -rf "$PNG"

echo "== device: tessara view 7256 --png $PNG"
$TESSARA view 7256 --png "$PNG" --for 7 > "$OUT/device.txt" 2>&1 &
DEVICE=$!
echo "== relay:  tessara run examples/relay.xml --play"
$TESSARA run examples/relay.xml --play --for 6 -v > "$OUT/relay.txt" 2>&1 &
RELAY=$!
sleep 1
echo "== controller: tessara pattern 127.0.0.1:7255 --for 4"
$TESSARA pattern 127.0.0.1:7255 --for 4 --rate 30000
status=0
wait $RELAY || status=$?
wait $DEVICE || status=$?
echo "== relay log"
cat "$OUT/relay.txt"
echo "== what reached the device"
cat "$OUT/device.txt"
# The device's report: "view: channel N, service S: M messages, P points (...)".
messages=$(sed -n 's/^view: channel [0-9]*, service [0-9]*: \([0-9]*\) messages.*/\1/p' "$OUT/device.txt" | head -1)
points=$(sed -n 's/^view: channel .* messages, \([0-9]*\) points.*/\1/p' "$OUT/device.txt" | head -1)
echo "== what the device showed"
ls -t "$PNG"/*.png 2>/dev/null | head -1
rm -rf "$OUT"
if [ "$status" -ne 0 ]; then
  echo "demo FAILED: the relay or the device exited with status $status"
  exit 1
fi
if [ -z "$messages" ] || [ "$messages" -eq 0 ] || [ -z "$points" ] || [ "$points" -eq 0 ]; then
  echo "demo FAILED: nothing reached the device"
  exit 1
fi
echo "demo passed: $messages channel messages, $points points reached the device"
