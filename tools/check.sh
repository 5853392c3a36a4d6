#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build, the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency suites under
# ThreadSanitizer, and a short run of every fuzz target.
# Installs what it needs on Debian (run as root on a fresh machine).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES="cmake make g++ binutils googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev tshark default-jdk-headless libasound2-dev"
missing=""
for p in $PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q $missing
fi

JOBS=${JOBS:-2}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
(cd build && ctest -j "$JOBS" --output-on-failure)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTSR_SANITIZE=address,undefined -DTSR_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j "$JOBS" --output-on-failure)

echo "== ThreadSanitizer (concurrency suites and the threaded network and sink tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSR_SANITIZE=thread -DTSR_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$JOBS" --target tsr_unit_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j "$JOBS" -R 'Concurrency|IdnServer|Relay|Queued|TapSource|SysOutlet|AudioPlayback|AudioOutput|Fwd|FileReader|SysInlet|AudioCapture|AudioFork' --output-on-failure)

echo "== fuzz targets, ${FUZZ_SECONDS}s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSR_FUZZ=ON -DTSR_TESTS=OFF -DTSR_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS"
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="build-fuzz/corpus-$name"
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$name" ] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "-- $name"
  "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$corpus" 2>&1 | grep -E "^Done|ERROR|SUMMARY|stat::number_of_executed_units"
done
echo "All checks passed."
