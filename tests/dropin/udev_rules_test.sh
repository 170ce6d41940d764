#!/bin/sh
# morvex-conf udev-rules: rules from a configuration file's device lists;
# a file the library refuses gives the built-in lists' rules, with a note.
. "$(dirname "$0")/dropin_common.sh"
conf="$MVX_BIN/morvex-conf"
rule_ids() {  # the vid:pid pairs of a rules file, in order
  sed -n 's/^KERNEL=="hidraw\*", SUBSYSTEM=="hidraw", ATTRS{idVendor}=="\([0-9a-f]*\)", ATTRS{idProduct}=="\([0-9a-f]*\)", TAG+="uaccess".*/\1:\2/p' "$1" | tr '\n' ' ' | sed 's/ $//'
}
BUILTIN="1209:4d01 1209:4d02 1209:4d03 1209:4d04 1209:4d05 1209:4d06 1209:4d07 1209:4d08 1209:4e01"

run_program builtin "$conf" udev-rules --builtin -o "$MVX_TMP/builtin.rules"
expect_rc "udev-rules --builtin" 0
[ "$(rule_ids "$MVX_TMP/builtin.rules")" = "$BUILTIN" ] && pass "built-in: $BUILTIN" || fail "built-in: $(rule_ids "$MVX_TMP/builtin.rules")"

# Configured lists: ids of either case and 1 to 4 digits, a repeated device,
# a malformed entry (skipped with a warning); an empty contactless list
# selects no device.
printf '%s\n' 'tokndriver=vid_ABCD&pid_0012=Desk Token,vid_abcd&pid_12,vid_1209&pid_4d03,bogus' \
  'nfctokndriver=' > "$MVX_TMP/in"
"$conf" sign "$MVX_TMP/in" -o "$MVX_TMP/lists.conf" 2>/dev/null
run_program conf "$conf" udev-rules "$MVX_TMP/lists.conf" -o "$MVX_TMP/conf.rules"
expect_rc "udev-rules FILE" 0
[ "$(rule_ids "$MVX_TMP/conf.rules")" = "abcd:0012 1209:4d03" ] && pass "configured lists: abcd:0012 1209:4d03" \
  || fail "configured lists gave: $(rule_ids "$MVX_TMP/conf.rules")"
expect_in conf "the malformed entry is named" 'skipping device entry "bogus"'
grep -q '# Desk Token$' "$MVX_TMP/conf.rules" && pass "the display name is noted" || fail "no display name comment"

# A changed line breaks the MAC: the library uses its built-in lists, and so
# do the rules.
sed 's/4d03/4d04/' "$MVX_TMP/lists.conf" > "$MVX_TMP/tampered.conf"
run_program tampered "$conf" udev-rules "$MVX_TMP/tampered.conf" -o "$MVX_TMP/tampered.rules"
expect_rc "udev-rules on a refused file" 1
expect_in tampered "stderr says the file is refused and the built-in lists are used" "refused: .*built-in device lists"
[ "$(rule_ids "$MVX_TMP/tampered.rules")" = "$BUILTIN" ] && pass "refused file: the built-in lists' rules" \
  || fail "refused file gave: $(rule_ids "$MVX_TMP/tampered.rules")"

run_program missing "$conf" udev-rules "$MVX_TMP/no-such.conf"
expect_rc "udev-rules on a missing file" 2
run_program usage "$conf" udev-rules
expect_rc "udev-rules without a file" 2
run_program both "$conf" udev-rules --builtin "$MVX_TMP/lists.conf"
expect_rc "udev-rules with a file and --builtin" 2
finish
