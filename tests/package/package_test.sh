#!/bin/sh
# The single Debian package of the first release, made from this build tree
# (the package set of scripts/package is package_set_test.sh; this one is
# what its upgrade starts from): `cpack -G DEB` makes
# morvex_<version>_<arch>.deb with exactly what `cmake --install` installs,
# its control fields and dpkg-shlibdeps dependencies, the ldconfig trigger;
# lintian (when installed) reports no error. Unpacked with dpkg-deb -x into
# a temporary root, the example built against it and pcsc_scan run from
# there on the package's own simulator, through the package's morvex-run;
# the man pages render.
. "$(dirname "$0")/sanitizer_runtime.sh"
. "$(dirname "$0")/../dropin/dropin_common.sh"
: "${MVX_BUILD_DIR:?}" "${MVX_SOURCE_DIR:?}" "${MVX_VERSION:?}"
need_program cpack cmake
need_program dpkg-deb dpkg
need_program dpkg-shlibdeps dpkg-dev
need_program file file
need_program cc build-essential
need_program pkg-config pkg-config
unset MORVEX_SIM_SOCKET XDG_RUNTIME_DIR
export TMPDIR="$MVX_TMP"

arch=$(dpkg --print-architecture)
deb="$MVX_TMP/pkg/morvex_${MVX_VERSION}_$arch.deb"
run_program cpack cpack -G DEB --config "$MVX_BUILD_DIR/CPackConfig.cmake" -B "$MVX_TMP/pkg"
expect_rc "cpack -G DEB" 0
if [ -f "$deb" ]; then pass "made ${deb##*/}"; else fail "no ${deb##*/}"; ls "$MVX_TMP/pkg"; finish; fi

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = morvex ] && pass "Package: morvex" || fail "Package: $(field Package)"
[ "$(field Version)" = "$MVX_VERSION" ] && pass "Version: $MVX_VERSION" || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] && pass "Architecture: $arch" || fail "Architecture: $(field Architecture)"
for f in Maintainer Section Priority Description; do
  if [ -n "$(field $f)" ]; then pass "$f: $(field $f | head -n 1)"; else fail "no $f field"; fi
done
if [ "$(field Description | wc -l)" -ge 3 ]; then pass "a long description"; else fail "no long description"; fi
depends=$(field Depends)
echo "Depends: $depends"
for d in libc6 libhidapi-hidraw0 libudev1 libstdc++6; do
  if printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -Fxq "$d"; then pass "depends on $d"
  else fail "no dependency on $d"; fi
done
dpkg-deb -e "$deb" "$MVX_TMP/control"
if grep -qx 'activate-noawait ldconfig' "$MVX_TMP/control/triggers" 2>/dev/null; then
  pass "the ldconfig trigger"; else fail "no ldconfig trigger"; fi
# Only the public library: the simulator's private hidapi is not offered to
# other packages.
if [ "$(cat "$MVX_TMP/control/shlibs" 2>/dev/null)" = "libmorvex ${MVX_VERSION%%.*} morvex (>= $MVX_VERSION)" ]; then
  pass "shlibs: $(cat "$MVX_TMP/control/shlibs")"; else fail "shlibs: '$(cat "$MVX_TMP/control/shlibs" 2>/dev/null)'"; fi

# The package holds what `cmake --install --prefix /usr` installs, nothing more.
root="$MVX_TMP/root"
dpkg-deb -x "$deb" "$root"
DESTDIR="$MVX_TMP/installed" cmake --install "$MVX_BUILD_DIR" --prefix /usr > /dev/null
(cd "$root" && find . ! -type d | sort) > "$MVX_TMP/in-package"
(cd "$MVX_TMP/installed" && find . ! -type d | sort) > "$MVX_TMP/in-install"
if cmp -s "$MVX_TMP/in-package" "$MVX_TMP/in-install"; then
  pass "the package holds the $(wc -l < "$MVX_TMP/in-package") files of cmake --install"
else
  fail "the package and cmake --install differ:"
  diff "$MVX_TMP/in-install" "$MVX_TMP/in-package" | sed 's/^/  | /'
fi
sed 's/^/  | /' "$MVX_TMP/in-package"
libdir=$(sed -n 's/^libdir=//p' "$root"/usr/lib*/pkgconfig/morvex.pc "$root"/usr/lib/*/pkgconfig/morvex.pc 2>/dev/null | head -n 1 | sed 's|${prefix}|/usr|')
for f in "$libdir/libmorvex.so.1" "$libdir/morvex/pcsclite/libpcsclite.so.1" \
         "$libdir/morvex/hidsim/libhidapi-hidraw.so.0" /usr/include/morvex/winscard.h \
         /usr/bin/morvex-conf /usr/bin/morvex-log /usr/bin/morvex-run /usr/bin/morvex-sim \
         /usr/lib/udev/rules.d/70-morvex.rules /usr/share/doc/morvex/copyright \
         /usr/share/doc/morvex/README.md; do
  if [ -e "$root$f" ]; then pass "holds $f"; else fail "lacks $f"; fi
done
if [ "$(readlink -f "$root$libdir/morvex/pcsclite/libpcsclite.so.1")" = "$(readlink -f "$root$libdir/libmorvex.so.1")" ]; then
  pass "libpcsclite.so.1 leads to the package's libmorvex.so.1"; else fail "libpcsclite.so.1 leads elsewhere"; fi

if command -v lintian >/dev/null; then
  run_program lintian lintian --no-tag-display-limit "$deb"
  if grep -q '^E: ' "$MVX_TMP/lintian.out"; then fail "lintian reports errors"; else pass "lintian reports no error"; fi
elif [ -n "${CI:-}" ]; then
  fail "lintian is not installed (Debian package lintian; scripts/bootstrap installs it) and CI is set"
else
  echo "note: lintian is not installed; the package is not checked with it"
fi

# The man pages (built when help2man is there).
if ls "$root"/usr/share/man/man1/morvex-*.1* > /dev/null 2>&1; then
  need_program man man-db
  for tool in morvex-conf morvex-log morvex-run morvex-sim; do
    page=$(ls "$root"/usr/share/man/man1/$tool.1* 2>/dev/null | head -n 1)
    if [ -n "$page" ] && MANWIDTH=80 man -l "$page" 2>/dev/null | grep -Eq "^ +$tool +- "; then
      pass "man -l ${page##*/} shows the page of $tool"
    else fail "no man page of $tool that man can show"; fi
  done
else
  echo "note: the build has no man pages (help2man missing)"
fi

# From the unpacked tree: the example built with its pkg-config file, run on
# the simulator that morvex-run of the package starts.
export PKG_CONFIG_PATH="$root$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root"
run_program cc cc -std=c11 -Wall -Wextra "$MVX_SOURCE_DIR/examples/card_hello.c" \
  $(pkg-config --cflags --libs morvex) -o "$MVX_TMP/card_hello"
expect_rc "card_hello builds against the unpacked package" 0
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
RUN="$root/usr/bin/morvex-run"
LD_LIBRARY_PATH="$root$libdir" run_program hello $MVX_LOADS "$RUN" --sim "$MVX_TMP/card_hello" -r "$TOKEN_READER" -t 5
expect_rc "card_hello on the token" 0
# The reader state may be read before anybody powered the card (or while
# another program holds it): then it has no ATR yet. The connection's
# status has it in every case.
expect_in hello "the card was found present" "^card present, ATR( not known yet|: $TOKEN_ATR)\$"
expect_in hello "the connection's status has the card's ATR" "^status: ATR $TOKEN_ATR\$"
expect_in hello "SELECT answers 90 00" "^< 90 00\$"

printf '%s\n' 'echo "LIB=$LD_LIBRARY_PATH"' 'echo "SIM=$(readlink /proc/$PPID/exe) $(readlink /proc/$(pgrep -P $PPID -x morvex-sim)/exe)"' > "$MVX_TMP/where.sh"
run_program where "$RUN" --sim sh "$MVX_TMP/where.sh"
expect_in where "the package's library folders" "^LIB=$root$libdir/morvex/pcsclite:$root$libdir/morvex/hidsim\$"
expect_in where "the package's morvex-run and simulator" "^SIM=$root/usr/bin/morvex-run $root/usr/bin/morvex-sim\$"

if command -v pcsc_scan > /dev/null; then
  run_program scan $MVX_LOADS "$RUN" --sim pcsc_scan -r
  expect_rc "pcsc_scan -r from the unpacked package" 0
  expect_in scan "the token" "^[0-9]+: $TOKEN_READER\$"
  expect_in scan "the contactless reader" "^[0-9]+: $NFC_READER\$"
else
  need_program pcsc_scan pcsc-tools
fi
finish
