#!/usr/bin/env bash
# The library's main job on a built-in example: builds libtessara.so and runs
# the example host, which loads the library, creates a manager that logs to
# the console, drives the transport and unloads it again, ending with the
# library's memory report. Installs what it needs on Debian (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES="cmake make g++"
missing=""
for p in $PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q $missing
fi

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSR_TESTS=OFF -DTSR_BENCH=OFF >/dev/null
cmake --build build-demo -j 2 --target tessara tsr_example_host
build-demo/examples/tsr_example_host build-demo/libtessara.so
