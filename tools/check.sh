#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build, the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency suites under
# ThreadSanitizer, the Windows build under wine, and a short run of every
# fuzz target (FUZZ_SECONDS each; longer runs are for a fuzzing session).
# Installs what it needs on Debian (run as root on a fresh machine).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES="cmake make g++ binutils googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev tshark default-jdk-headless g++-mingw-w64-x86-64-posix wine64 wine libasound2-dev sox python3 pkg-config dpkg-dev file libsystemd-dev systemd nlohmann-json3-dev libpng-dev libcpp-httplib-dev chromium graphviz"
missing=""
for p in $PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q $missing
fi

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-10}
# A single allocation above this is a finding (libFuzzer stops with a
# malloc-limit report): no count in a file or packet may buy memory its
# bytes do not hold. The largest block a valid input needs is the WAV
# reader's step of 192 frames of the widest frame the format allows (17 MB).
FUZZ_MALLOC_LIMIT_MB=${FUZZ_MALLOC_LIMIT_MB:-32}

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
(cd build && ctest -j "$JOBS" --output-on-failure)

echo "== Debian package, installed into a temporary root"
rm -rf build/deb
cpack -G DEB --config build/CPackConfig.cmake -B "$PWD/build/deb" >/dev/null 2>&1
deb=$(ls build/deb/tessara_*_amd64.deb)
dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Recommends\):/  \1:/p'
# The package's dependencies come from this machine, so they resolve here
# (what apt install ./tessara_*.deb does); the temporary root holds only the
# package itself, so dpkg is told to ignore them there.
apt-get install -s -q "./$deb" >/dev/null
root=$(mktemp -d /tmp/tsr-root-XXXXXX)
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-script-chrootless --force-depends \
  --log=/dev/null -i "$deb" >"$root.log" 2>&1 || { cat "$root.log"; exit 1; }
rm -f "$root.log"
LD_LIBRARY_PATH="$root/usr/lib" "$root/usr/bin/tessara" --help >/dev/null
dpkg --admindir="$root/var/lib/dpkg" -L tessara | grep -c . | sed 's/^/  files installed: /'
rm -rf "$root"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTSR_SANITIZE=address,undefined -DTSR_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j "$JOBS" --output-on-failure)

echo "== ThreadSanitizer (concurrency suites and the threaded network and sink tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSR_SANITIZE=thread -DTSR_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$JOBS" --target tsr_unit_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j "$JOBS" -LE host -R 'Concurrency|ManagerTest|ProfileThread|IdnServer|Relay|Queued|TapSource|SysOutlet|AudioPlayback|AudioOutput|Fwd|FileReader|FileWriter|Recording|SysInlet|AudioCapture|AudioFork|WAVWriter' --output-on-failure)
# The virtual projector's threads (device, page server) in the command itself.
cmake --build build-tsan -j "$JOBS" --target tsr_host_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j "$JOBS" -L host -R '^ViewTest\.' --output-on-failure)

echo "== Windows build (mingw-w64) under wine"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build-win -j "$JOBS"
# The DLL exports exactly the host interface, the same as the Linux library
# (the C exports and the Java native methods), and needs no runtime DLL
# besides the system's.
exports=$(x86_64-w64-mingw32-objdump -p build-win/tessara.dll |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\] / {print $NF}' | LC_ALL=C sort | tr '\n' ' ')
want="TSRManager_create TSRManager_destroy _Z22tsrManager_runDispatchP10TSRManagerPFvPvjS1_sES1_ tsrErr_getMessage tsrErr_init tsrErr_reset tsrFile_describe tsrLibrary_getAPIVersion tsrLibrary_getBuild tsrManager_create tsrManager_describeGraph tsrManager_destroy tsrManager_reset tsrMem_setReport tsrShow_convert tsrShow_describe tsrText_free "
java=$(nm -D --defined-only build/libtessara.so | awk '$3 ~ /^Java_kestrelon_tsr_TSRManager_/ {print $3}')
if [ -z "$java" ]; then
  echo "build/libtessara.so exports no Java native methods"
  exit 1
fi
want=$(printf '%s\n' $want $java | LC_ALL=C sort | tr '\n' ' ')
linux=$(nm -D --defined-only build/libtessara.so | awk '{print $3}' | LC_ALL=C sort | tr '\n' ' ')
if [ "$linux" != "$want" ]; then
  echo "libtessara.so exports: $linux"
  echo "expected:              $want"
  exit 1
fi
if [ "$exports" != "$want" ]; then
  echo "tessara.dll exports: $exports"
  echo "expected:            $want"
  exit 1
fi
for f in build-win/tessara.dll build-win/tessara.exe build-win/tests/tsr_unit_tests.exe; do
  extra=$(x86_64-w64-mingw32-objdump -p "$f" | awk '/DLL Name:/ {print $3}' |
    grep -viE '^(kernel32|msvcrt|ws2_32|iphlpapi|winmm|ole32|avrt|api-ms-win-core-synch-l1-2-0|tessara)\.dll$' || true)
  if [ -n "$extra" ]; then
    echo "$f needs $extra"
    exit 1
  fi
done
# One wine prefix for the whole stage, created here and removed at the end.
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/tsr-wine-XXXXXX)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
# The Windows unit tests leave out two timing tests that the emulator
# cannot hold (see tests/CMakeLists.txt); the Linux stages run them.
(cd build-win && ctest --output-on-failure)
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
# The relay through tessara.exe, and the sound output and capture through the
# emulator's sound driver on the ALSA test device.
TSR_WINDOWS_TOOL="$WINE $PWD/build-win/tessara.exe" TSR_WINDOWS_UNIT_TESTS="$WINE $PWD/build-win/tests/tsr_unit_tests.exe" \
  build/tests/tsr_host_tests --gtest_filter='WindowsBuild.*'
wineserver -w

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
  "$f" -max_total_time="$FUZZ_SECONDS" -malloc_limit_mb="$FUZZ_MALLOC_LIMIT_MB" -print_final_stats=1 "$corpus" 2>&1 |
    grep -E "^Done|ERROR|SUMMARY|stat::number_of_executed_units"
done
echo "All checks passed."
