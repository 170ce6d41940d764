#!/bin/sh
# The Debian package set (scripts/package into a folder of the test's own):
# the packages and their dbgsym packages are made, lintian reports no error
# and no warning that docs/packaging.md does not explain, the library is
# stripped with its symbols in libmorvex1-dbgsym. Then, as root in a
# private root (an overlay of this machine's root on a tmpfs, in a mount
# namespace of its own, chrooted; nothing of the machine changes), the
# single package of the first release (cpack -G DEB of this build tree) is
# installed and upgraded to the set, the system-wide switch is turned on and
# off with pcsc_scan and pyscard started with an empty environment, and the
# set is removed and purged (package_root_steps.sh).
. "$(dirname "$0")/sanitizer_runtime.sh"
. "$(dirname "$0")/../dropin/dropin_common.sh"
: "${MVX_BUILD_DIR:?}" "${MVX_SOURCE_DIR:?}" "${MVX_VERSION:?}"
if [ -n "${MVX_SANITIZER_RUNTIME:-}" ]; then
  echo "SKIP: the package set is built from the sources in a release build of its own; a sanitizer tree adds nothing"
  exit 77
fi
need_program dpkg-buildpackage dpkg-dev
need_program dh debhelper
need_program cpack cmake
need_program lintian lintian
need_program pcsc_scan pcsc-tools
need_program unshare util-linux
/usr/bin/python3 -c 'import smartcard' 2>/dev/null || need_program pyscard-module python3-pyscard
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  if [ -n "${CI:-}" ]; then echo "FAIL: needs root and unshare -m (a private root), and CI is set"; exit 1; fi
  echo "SKIP: needs root and unshare -m for the private root"
  exit 77
fi
unset MORVEX_SIM_SOCKET XDG_RUNTIME_DIR
export TMPDIR="$MVX_TMP"
MA=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
V="$MVX_VERSION-1"

# The set.
maint=${MORVEX_MAINTAINER:-}
if [ -z "$maint" ] && ! git -C "$MVX_SOURCE_DIR" config user.email >/dev/null 2>&1; then
  maint="morvex test run <morvex-tests@example.net>"
fi
MVX_TIMEOUT=900 run_program package env ${maint:+MORVEX_MAINTAINER="$maint"} "$MVX_SOURCE_DIR/scripts/package" --out "$MVX_TMP/deb"
expect_rc "scripts/package" 0
for p in libmorvex1 morvex-udev libmorvex-dev morvex-tools morvex-sim morvex-pcsclite \
         libmorvex1-dbgsym morvex-udev-dbgsym morvex-tools-dbgsym morvex-sim-dbgsym morvex-pcsclite-dbgsym; do
  if [ -f "$MVX_TMP/deb/${p}_${V}_$arch.deb" ]; then pass "made ${p}_${V}_$arch.deb"; else fail "no ${p}_${V}_$arch.deb"; fi
done
if [ -f "$MVX_TMP/deb/morvex_${V}_all.deb" ]; then pass "made morvex_${V}_all.deb"; else fail "no transitional morvex"; fi

# lintian: no error; each warning is one docs/packaging.md explains.
grep -E '^(E|W): ' "$MVX_TMP/deb/lintian.txt" > "$MVX_TMP/lint" || true
sed 's/^/  | /' "$MVX_TMP/lint"
if grep -q '^E: ' "$MVX_TMP/lint"; then fail "lintian reports errors"; else pass "lintian reports no error"; fi
while read -r level pkg tag rest; do
  [ "$level" = "W:" ] || continue
  if grep -Fq "\`$tag\`" "$MVX_SOURCE_DIR/docs/packaging.md"; then pass "warning $tag of ${pkg%:} is explained in docs/packaging.md"
  else fail "lintian warning $tag of ${pkg%:} is not explained in docs/packaging.md"; fi
done < "$MVX_TMP/lint"

# Control fields of the library package.
lib="$MVX_TMP/deb/libmorvex1_${V}_$arch.deb"
field() { dpkg-deb -f "$lib" "$1"; }
[ "$(field Multi-Arch)" = same ] && pass "libmorvex1 is Multi-Arch: same" || fail "Multi-Arch: $(field Multi-Arch)"
case "$(field Maintainer)" in
  *example.org*|"") fail "Maintainer: $(field Maintainer)" ;;
  *) pass "Maintainer: $(field Maintainer)" ;;
esac
for d in libc6 libhidapi-hidraw0 libudev1; do
  if field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -Fxq "$d"; then pass "libmorvex1 depends on $d"; else fail "libmorvex1 does not depend on $d"; fi
done
dpkg-deb -e "$lib" "$MVX_TMP/ctl"
[ "$(cat "$MVX_TMP/ctl/shlibs")" = "libmorvex ${MVX_VERSION%%.*} libmorvex1 (>= $MVX_VERSION)" ] && pass "shlibs: $(cat "$MVX_TMP/ctl/shlibs")" \
  || fail "shlibs: $(cat "$MVX_TMP/ctl/shlibs" 2>/dev/null)"
grep -Eq 'systemd-tmpfiles .*--create morvex.conf' "$MVX_TMP/ctl/postinst" && pass "the postinst makes the tmpfiles entries" || fail "no systemd-tmpfiles in the postinst"
grep -q 'udevadm control --reload-rules' "$MVX_TMP/ctl/postinst" && pass "the postinst reloads udev" || fail "no udev reload in the postinst"

# Stripped, with the symbols in the dbgsym package under the build id.
dpkg-deb -x "$lib" "$MVX_TMP/lib"
dpkg-deb -x "$MVX_TMP/deb/libmorvex1-dbgsym_${V}_$arch.deb" "$MVX_TMP/dbg"
so="$MVX_TMP/lib/usr/lib/$MA/libmorvex.so.1.0.0"
file -L "$so" | grep -q ', stripped' && pass "libmorvex.so.1.0.0 is stripped" || fail "libmorvex.so.1.0.0 is not stripped: $(file -L "$so")"
id=$(readelf -n "$so" | sed -n 's/^ *Build ID: //p')
debug="$MVX_TMP/dbg/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
if [ -n "$id" ] && [ -f "$debug" ] && readelf -S "$debug" | grep -q '\.debug_info'; then
  pass "libmorvex1-dbgsym holds the library's symbols ($id)"
else fail "no debug file for build id '$id'"; fi

# The first release's single package, from this build tree.
run_program cpack cpack -G DEB --config "$MVX_BUILD_DIR/CPackConfig.cmake" -B "$MVX_TMP/old"
expect_rc "cpack -G DEB (the single package)" 0
old=$(ls "$MVX_TMP"/old/morvex_"$MVX_VERSION"_"$arch".deb 2>/dev/null)
[ -n "$old" ] || { fail "no single package"; finish; }

# The private root.
ns="$MVX_TMP/ns"
mkdir -p "$ns"
cp "$(dirname "$0")/package_root_steps.sh" "$MVX_TMP/deb/steps.sh"
cp "$old" "$MVX_TMP/deb/old.deb"
echo "\$ (private root) steps.sh"
MVX_TIMEOUT=600 run_program root unshare -m --propagation private sh -c '
  set -e
  ns=$1 debs=$2 ma=$3
  mount -t tmpfs -o mode=755 tmpfs "$ns"
  mkdir "$ns/upper" "$ns/work" "$ns/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ns/upper,workdir=$ns/work" "$ns/root"
  r=$ns/root
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount --rbind /sys "$r/sys"
  mount -t tmpfs -o mode=755 tmpfs "$r/run"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  mkdir "$r/tmp/debs"
  cp "$debs"/*.deb "$debs/steps.sh" "$r/tmp/debs/"
  exec chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh /tmp/debs/steps.sh /tmp/debs /tmp/debs/old.deb "$ma"
' sh "$ns" "$MVX_TMP/deb" "$MA"
expect_rc "the steps in the private root" 0
n_ok=$(grep -c '^ok ' "$MVX_TMP/root.out")
n_fail=$(grep -c '^FAIL ' "$MVX_TMP/root.out")
[ "$n_ok" -gt 0 ] && pass "$n_ok steps passed in the private root" || fail "no step passed in the private root"
[ "$n_fail" -eq 0 ] && pass "no step failed in the private root" || fail "$n_fail step(s) failed in the private root (the FAIL lines above)"
finish
