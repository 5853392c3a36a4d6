#!/usr/bin/env bash
# The install tree: cmake --install into a temporary prefix, then the example
# hosts (C and C++) built against it through find_package(Tessara) and through
# pkg-config, and run.
#   install_tree.sh BUILD_DIR
set -euo pipefail
BUILD=$1
T=$(mktemp -d /tmp/tsr-install-XXXXXX)
trap 'rm -rf "$T"' EXIT
P=$T/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$P" >/dev/null

for f in include/tessara.h bin/tessara lib/libtessara.so.1 lib/libtessara.so lib/pkgconfig/tessara.pc \
         lib/cmake/Tessara/TessaraConfig.cmake lib/cmake/Tessara/TessaraConfigVersion.cmake \
         lib/systemd/system/tessara@.service share/man/man1/tessara.1.gz share/man/man1/tessara-run.1.gz \
         share/doc/tessara/examples/CMakeLists.txt share/doc/tessara/examples/c_host.c \
         share/doc/tessara/examples/cpp_host.cpp share/doc/tessara/examples/relay.xml; do
  [ -e "$P/$f" ] || fail "$f not installed"
done
soname=$(readelf -d "$P/lib/libtessara.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libtessara.so.1 ] || fail "soname is '$soname'"
[ "$(readlink "$P/lib/libtessara.so")" = libtessara.so.1 ] || fail "libtessara.so does not link to the soname"
grep -q "^ExecStart=$P/bin/tessara run " "$P/lib/systemd/system/tessara@.service" ||
  fail "the unit does not run the installed command"

# The unit passes systemd's own check (its man page link included) where
# systemd is installed.
if command -v systemd-analyze >/dev/null; then
  man=--man=no
  command -v man >/dev/null && man=--man=yes
  (cd "$T" && MANPATH=$P/share/man systemd-analyze verify $man "$P/lib/systemd/system/tessara@.service") ||
    fail "systemd-analyze verify tessara@.service"
fi

# The jar and its API documentation.
if [ -e "$BUILD/tessara.jar" ]; then
  python3 - "$P/share/java" <<'PY' || fail "jars"
import sys, zipfile
d = sys.argv[1]
names = zipfile.ZipFile(d + "/tessara.jar").namelist()
assert "kestrelon/tsr/TSRManager.class" in names and "kestrelon/tsr/TSRListener.class" in names, names
docs = zipfile.ZipFile(d + "/tessara-javadoc.jar").namelist()
assert "index.html" in docs and "kestrelon/tsr/TSRManager.html" in docs, docs
PY
fi

# The Java example, compiled against the installed jar, runs on the installed library.
if [ -e "$BUILD/tessara.jar" ] && command -v javac >/dev/null && command -v java >/dev/null; then
  mkdir -p "$T/java"
  javac -d "$T/java" -cp "$P/share/java/tessara.jar" "$P/share/doc/tessara/examples/java/TessaraExample.java"
  out=$(java -Djava.library.path="$P/lib" -cp "$P/share/java/tessara.jar:$T/java" \
        kestrelon.tsr.example.TessaraExample 0 127.0.0.1:9 0.3 2>&1) || fail "java example: $out"
  echo "$out" | grep -q "ntf 8001<-0000 .*playing" || fail "java example: $out"
fi

# A page per command, each saying what the command's --help says.
export LD_LIBRARY_PATH=$P/lib
for c in $("$P/bin/tessara" --help | sed -n '/^COMMANDS/,/^[A-Z]/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p' | sort -u); do
  page=$P/share/man/man1/tessara-$c.1.gz
  [ -e "$page" ] || fail "no man page for $c"
  zgrep -q "^tessara\\\\-$c \\\\- " "$page" || fail "tessara-$c.1 has no NAME line"
  want=$("$P/bin/tessara" "$c" --help | sed -n 's/^  tessara [a-z0-9-]* - //p' | head -1)
  [ -n "$want" ] && zgrep -qF -- "$(echo "$want" | sed 's/-/\\-/g')" "$page" || fail "tessara-$c.1 differs from its --help"
done

# A graph that binds nothing: one IDN-RT sink towards the discard port.
cat > "$T/sink.xml" <<'XML'
<tsrSetup><sinkDriver driverID="IDNClient" name="out">
  <module name="dac" setup="remoteAddress: 127.0.0.1:9"><service name="projector" style="lapro" setup="serviceID: 1"/></module>
</sinkDriver></tsrSetup>
XML
check_hosts() {  # DIR WITH: the C and C++ hosts in DIR run
  local out
  out=$("$1/c_host" 2>&1) || fail "$2: c host failed: $out"
  echo "$out" | grep -q "c host done" || fail "$2: c host: $out"
  out=$("$1/cpp_host" "$T/sink.xml" 0.2 2>&1) || fail "$2: c++ host failed: $out"
  echo "$out" | grep -q "playing $T/sink.xml" || fail "$2: c++ host: $out"
  echo "$out" | grep -q "teardown complete" || fail "$2: c++ host did not tear down: $out"
  api=$(echo "$out" | sed -n 's/^Tessara API version \([0-9]*\)$/\1/p')
  [ "$soname" = "libtessara.so.$((api + 1))" ] || fail "soname $soname for API version '$api'"
}

# find_package(Tessara): the installed examples as a project of their own.
EX=$P/share/doc/tessara/examples
unset LD_LIBRARY_PATH
cmake -S "$EX" -B "$T/cmake" -DCMAKE_PREFIX_PATH="$P" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$T/cmake" -j 2 >/dev/null
mkdir -p "$T/bin-cmake"
cp "$T/cmake/tsr_c_host" "$T/bin-cmake/c_host"
cp "$T/cmake/tsr_cpp_host" "$T/bin-cmake/cpp_host"
check_hosts "$T/bin-cmake" find_package

# pkg-config
export PKG_CONFIG_PATH=$P/lib/pkgconfig
mkdir -p "$T/bin-pc"
cc -Wall -Werror "$EX/c_host.c" $(pkg-config --cflags --libs tessara) -o "$T/bin-pc/c_host"
c++ -std=c++17 -Wall -Werror "$EX/cpp_host.cpp" $(pkg-config --cflags --libs tessara) -pthread -o "$T/bin-pc/cpp_host"
LD_LIBRARY_PATH=$P/lib check_hosts "$T/bin-pc" pkg-config
echo "install tree: OK"
