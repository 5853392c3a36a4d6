#!/usr/bin/env bash
# The Debian package: cpack -G DEB from the build, then its control data and
# contents (dpkg-deb -I, -c), and the command run from the unpacked tree.
#   deb_package.sh BUILD_DIR
set -euo pipefail
BUILD=$1
T=$(mktemp -d /tmp/tsr-deb-XXXXXX)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$T" >/dev/null
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")
deb=$T/tessara_${version}_amd64.deb
[ -e "$deb" ] || fail "no $deb: $(ls "$T")"

info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tessara ] || fail "package name: $info"
[ "$(field Architecture)" = amd64 ] || fail "architecture: $info"
[ "$(field Version)" = "$version" ] || fail "version: $info"
depends=$(field Depends)
for d in libc6 libstdc++6 libgcc-s1; do
  echo "$depends" | grep -q "\\b$d\\b" || fail "Depends lacks $d: $depends"
done
# ALSA is loaded at run time only: recommended, not required.
echo "$depends" | grep -q asound && fail "Depends names ALSA: $depends"
echo "$(field Recommends)" | grep -q libasound2 || fail "Recommends lacks libasound2"
if [ -n "${TSR_EXPECT_SYSTEMD:-}" ]; then
  echo "$depends" | grep -q libsystemd0 || fail "Depends lacks libsystemd0: $depends"
fi

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/lib/libtessara.so.1 ./usr/lib/libtessara.so ./usr/include/tessara.h ./usr/bin/tessara \
         ./usr/lib/pkgconfig/tessara.pc ./usr/lib/cmake/Tessara/TessaraConfig.cmake \
         ./usr/lib/systemd/system/tessara@.service ./usr/share/man/man1/tessara.1.gz \
         ./usr/share/man/man1/tessara-run.1.gz ./usr/share/doc/tessara/examples/cpp_host.cpp; do
  echo "$contents" | grep -qx -- "$f" || fail "$f not in the package"
done
# Man pages compressed, as Debian keeps them.
echo "$contents" | grep -q '/man1/.*\.1$' && fail "an uncompressed man page"
# Nothing of the build or of a temporary prefix leaks in.
echo "$contents" | grep -v '^\./usr/' && fail "files outside /usr"

R=$T/root
dpkg-deb -x "$deb" "$R"
grep -q '^ExecStart=/usr/bin/tessara run /etc/tessara/%i.xml --play$' "$R/usr/lib/systemd/system/tessara@.service" ||
  fail "unit: $(grep ExecStart "$R/usr/lib/systemd/system/tessara@.service")"
grep -q "^prefix=\${pcfiledir}/../..$" "$R/usr/lib/pkgconfig/tessara.pc" || fail "pkg-config prefix"
LD_LIBRARY_PATH=$R/usr/lib "$R/usr/bin/tessara" run --help | grep -q "^  tessara run - " || fail "tessara run --help from the package"
echo "deb package: OK ($(basename "$deb"))"
