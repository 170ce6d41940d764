#!/bin/sh
# MORVEX_DEBUG over the production library in a real program (pcsc_scan on
# the simulator): the library's lines on stderr at the level asked for and
# above, the configuration file in use named, a file that does not verify
# named with the reason; nothing on stderr without the switch. The library
# is a copy in a folder of the test's own, so its configuration file is too.
. "$(dirname "$0")/sanitizer_runtime.sh"
. "$(dirname "$0")/../dropin/dropin_common.sh"
need_program pcsc_scan pcsc-tools
lib="$MVX_TMP/lib"
mkdir -p "$lib/pcsclite"
cp "$(readlink -f "$MVX_LIBRARY")" "$lib/libmorvex.so.1.0.0"
ln -s libmorvex.so.1.0.0 "$lib/libmorvex.so.1"
ln -s ../libmorvex.so.1 "$lib/pcsclite/libpcsclite.so.1"
conf="$lib/libmorvex.so.1.conf"
start_sim
scan() {  # scan NAME [VAR=VALUE...]: pcsc_scan -r on the copy
  name=$1
  shift
  run_program "$name" env LD_LIBRARY_PATH="$lib/pcsclite:$MVX_HIDSIM" "$@" $MVX_LOADS pcsc_scan -r
}
pid_line='^morvex\[[0-9]+\]: '

scan plain
expect_rc "pcsc_scan -r without the switch" 0
if grep -Eq "$pid_line" "$MVX_TMP/plain.out"; then fail "lines of the library without the switch"; else pass "nothing of the library without the switch"; fi

scan level2 MORVEX_DEBUG=2
expect_rc "pcsc_scan -r with MORVEX_DEBUG=2" 0
expect_in level2 "the readers are listed as ever" "^[0-9]+: $TOKEN_READER\$"
expect_in level2 "the entry line of SCardEstablishContext" "$pid_line\*\[[0-9]{4,},[0-9]{8,}\] SCardEstablishContext\(\):"
expect_in level2 "the missing configuration file is named" "${pid_line}no configuration file $conf; the built-in settings apply\$"
if grep -Eq "$pid_line\*\[[0-9]+,[0-9]+\] \"" "$MVX_TMP/level2.out"; then fail "hex dumps at level 2"; else pass "no hex dumps at level 2"; fi

scan level5 MORVEX_DEBUG=5
if grep -E "$pid_line\*" "$MVX_TMP/level5.out" | grep -q 'SCardEstablishContext'; then fail "level-2 lines at level 5"; else pass "no level-2 lines at level 5"; fi

# A file that verifies, then the same file changed by hand.
printf '%s\n' 'name_prefix=Desk' > "$MVX_TMP/settings"
"$MVX_BIN/morvex-conf" sign "$MVX_TMP/settings" -o "$conf" 2>/dev/null
scan accepted MORVEX_DEBUG=5
expect_in accepted "the file in use is named" "${pid_line}configuration file $conf accepted, 2 entries\$"
expect_in accepted "its prefix is in the names" "^[0-9]+: Desk $TOKEN_READER\$"
sed -i 's/Desk/Hall/' "$conf"
scan refused MORVEX_DEBUG=5
expect_in refused "the refused file is named with the reason" \
  "${pid_line}configuration file $conf refused: the MAC line does not match the content; the built-in settings apply"
expect_in refused "the built-in names" "^[0-9]+: $TOKEN_READER\$"
run_program verify "$MVX_BIN/morvex-conf" verify "$conf"
expect_rc "morvex-conf verify on the changed file" 1
expect_in verify "morvex-conf names the file and the reason" "^$conf: refused: the MAC line does not match the content"

scan bad MORVEX_DEBUG=loud
expect_in bad "a value that is no level is said once" "${pid_line}MORVEX_DEBUG=\"loud\" is not a level"
[ "$(grep -Ec "$pid_line" "$MVX_TMP/bad.out")" -eq 1 ] && pass "and nothing more" || fail "more lines of the library after a bad value"
finish
