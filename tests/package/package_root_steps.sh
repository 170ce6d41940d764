#!/bin/sh
# Run by package_set_test.sh as root inside a private root (an overlay of
# the machine's root in a mount namespace of its own, chrooted): install,
# upgrade, the system-wide switch, remove and purge of the package set.
# Prints "ok ..." and "FAIL ..." lines; the caller counts them.
#   package_root_steps.sh DEB-FOLDER OLD-DEB MULTIARCH
set -u
D=$1
OLD=$2
MA=$3
L=/usr/lib/$MA
BARE="env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin"
TOKEN="Morvex Token 00"
ok() { echo "ok   $*"; }
no() { echo "FAIL $*"; }
check() {  # check WHAT COMMAND...
  what=$1
  shift
  if "$@" >/dev/null 2>&1; then ok "$what"; else no "$what"; fi
}
run() {  # run NAME COMMAND...: output in /tmp/NAME.out, shown
  name=$1
  shift
  echo "\$ $*"
  timeout 60 "$@" >"/tmp/$name.out" 2>&1
  rc=$?
  sed 's/^/  | /' "/tmp/$name.out"
  return $rc
}
deb() { ls "$D"/"$1"_*.deb; }

# What there is of morvex's name before (the machine may have its own).
find /usr /etc /var/lib/dpkg /run -name '*morvex*' 2>/dev/null | sort >/tmp/before

# The first release's single package.
run old-install dpkg -i "$OLD" && ok "the single package installs" || no "the single package does not install"
check "it holds /usr/lib/libmorvex.so.1" test -e /usr/lib/libmorvex.so.1

# The package set replaces it. dpkg takes the packages in the order given:
# the transitional morvex first, so that the split packages' Breaks on the
# single package are met (apt finds that order by itself).
run upgrade dpkg -i "$(deb morvex)" "$(deb libmorvex1)" "$(deb morvex-udev)" "$(deb libmorvex-dev)" "$(deb morvex-tools)" "$(deb morvex-sim)" &&
  ok "the set installs over the single package" || no "the upgrade failed"
check "the transitional morvex is 1.0.0-1" sh -c '[ "$(dpkg-query -W -f="\${Version}" morvex)" = 1.0.0-1 ]'
check "no library left in /usr/lib" sh -c '! ls /usr/lib/libmorvex* 2>/dev/null | grep -q .'
check "the library is in $L" test -f "$L/libmorvex.so.1.0.0"
# (a merged /usr: the cache may name /lib/TRIPLET for /usr/lib/TRIPLET)
check "the loader's cache names it" sh -c "ldconfig -p | grep -Eq 'libmorvex.so.1 .*=> (/usr)?/lib/$MA/libmorvex.so.1\$'"
check "/run/morvex made at install, root's, 0755" sh -c '[ "$(stat -c %U:%a /run/morvex)" = root:755 ]'
check "its lock file, root's, 0644" sh -c '[ "$(stat -c %U:%a /run/morvex/Yewmoq%5C_DXZFSGF_CLU_SRIXP_UDS_XKWE_.lock)" = root:644 ]'
check "the udev rules" test -f /usr/lib/udev/rules.d/70-morvex.rules
check "the records' udev rules" test -f /usr/lib/udev/rules.d/75-morvex-records.rules
check "which run the installed morvex-devrecord" sh -c \
  'grep -q "RUN+=\"/usr/libexec/morvex/morvex-devrecord add \$devnode\"" /usr/lib/udev/rules.d/75-morvex-records.rules &&
   test -x /usr/libexec/morvex/morvex-devrecord'
for p in libmorvex1 morvex-udev libmorvex-dev morvex-tools morvex-sim morvex; do
  check "$p has its copyright file" test -f /usr/share/doc/$p/copyright
done
for m in man1/morvex-conf.1.gz man1/morvex-run.1.gz man1/morvex-sim.1.gz man5/morvex.conf.5.gz man7/morvex.7.gz; do
  check "man page $m" test -f /usr/share/man/$m
done
run sim-scan morvex-run --sim pcsc_scan -r && grep -q "^[0-9]*: $TOKEN\$" /tmp/sim-scan.out &&
  ok "morvex-run --sim pcsc_scan -r lists the token" || no "morvex-run --sim pcsc_scan -r"

# The system-wide switch. The devices: the simulator at its default socket
# and its hidapi stand-in over the system's hidapi (a bind mount of this
# namespace), so the programs start with nothing in their environment.
morvex-sim serve >/tmp/sim.log 2>&1 &
sim=$!
i=0
while ! morvex-sim ctl ping >/dev/null 2>&1 && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
real_hidapi=$(readlink -f "$L/libhidapi-hidraw.so.0")
mount --bind "$L/morvex/hidsim/libhidapi-hidraw.so.0" "$real_hidapi" && ok "the stand-in over $real_hidapi" || no "bind mount of the stand-in"
run bare-before $BARE pcsc_scan -r
check "before the switch a bare pcsc_scan finds no morvex reader" sh -c "! grep -q '$TOKEN' /tmp/bare-before.out"
run switch-on dpkg -i "$(deb morvex-pcsclite)" && ok "morvex-pcsclite installs" || no "morvex-pcsclite does not install"
run diversions dpkg-divert --list --package morvex-pcsclite
check "pcsc-lite's library is moved aside" grep -q "diversion of $L/libpcsclite.so.1 to $L/morvex/pcsclite-diverted/libpcsclite.so.1 by morvex-pcsclite" /tmp/diversions.out
check "the loader's cache names the switch's libpcsclite.so.1" sh -c "ldconfig -p | grep 'libpcsclite.so.1 ' | grep -Eq '=> (/usr)?/lib/$MA/libpcsclite.so.1\$'"
check "which is the switch's, loading libmorvex.so.1" sh -c "readelf -d $L/libpcsclite.so.1 | grep -q 'NEEDED.*libmorvex.so.1'"
run bare-scan $BARE pcsc_scan -r && grep -q "^[0-9]*: $TOKEN\$" /tmp/bare-scan.out &&
  ok "a bare pcsc_scan -r lists morvex's token" || no "a bare pcsc_scan -r does not list the token"
run bare-pyscard $BARE python3 -c 'from smartcard.System import readers; print("\n".join(str(r) for r in readers()))' &&
  grep -qx "$TOKEN" /tmp/bare-pyscard.out && ok "a bare pyscard lists morvex's token" || no "a bare pyscard does not list the token"
run switch-off dpkg -r morvex-pcsclite && ok "morvex-pcsclite is removed" || no "removing morvex-pcsclite failed"
check "no diversion is left" sh -c '! dpkg-divert --list | grep -q morvex'
check "libpcsclite.so.1 is pcsc-lite's again" sh -c "dpkg -S $L/libpcsclite.so.1 | grep -q '^libpcsclite1'"
check "and it leads to pcsc-lite's library" sh -c "readlink $L/libpcsclite.so.1 | grep -q '^libpcsclite.so.1.0'"
run bare-after $BARE pcsc_scan -r
check "after the switch a bare pcsc_scan finds no morvex reader" sh -c "! grep -q '$TOKEN' /tmp/bare-after.out"
umount "$real_hidapi"
kill $sim 2>/dev/null
wait $sim 2>/dev/null

# A configuration file beside the library, for purge to take away.
printf 'name_prefix=Desk\n' >/tmp/settings
check "a configuration file is written beside the library" morvex-conf sign /tmp/settings -o "$(morvex-conf path)"

# Remove, then purge.
all="morvex morvex-sim morvex-tools libmorvex-dev morvex-udev libmorvex1"
run remove dpkg -r $all && ok "the set is removed" || no "remove failed"
check "the library is gone" sh -c "! test -e $L/libmorvex.so.1"
check "the configuration file stays until purge" test -f "$L/libmorvex.so.1.conf"
run purge dpkg -P $all morvex-pcsclite && ok "the set is purged" || no "purge failed"
check "dpkg knows none of them" sh -c '! dpkg-query -W -f="\${db:Status-Status} \${Package}\n" "morvex*" "libmorvex*" 2>/dev/null | grep -v "^not-installed" | grep -q .'
check "/run/morvex is gone" sh -c '! test -e /run/morvex'
check "the configuration file is gone" sh -c "! test -e $L/libmorvex.so.1.conf"
find /usr /etc /var/lib/dpkg /run -name '*morvex*' 2>/dev/null | sort | comm -13 /tmp/before - >/tmp/left
sed 's/^/  left: /' /tmp/left
check "nothing named morvex is left that was not there before" sh -c '! test -s /tmp/left'
