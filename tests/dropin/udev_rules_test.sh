#!/bin/sh
# morvex-conf udev-rules: rules from a configuration file's device lists;
# a file the library refuses gives the built-in lists' rules, with a note.
# The real udev reads every generated file (udevadm test, with the file in
# the runtime rules folder of a private mount namespace) and reports no line
# it ignores. That the rules tag the hidraw node of each device kind is
# checked over real kernel devices in the guest (tests/kernel).
. "$(dirname "$0")/dropin_common.sh"
conf="$MVX_BIN/morvex-conf"
rule_ids() {  # the vid:pid pairs of a rules file, in order
  sed -n 's/^KERNEL=="hidraw\*", SUBSYSTEMS=="hid", KERNELS=="\*:\([0-9A-F]*\):\([0-9A-F]*\)\.\*", TAG+="uaccess", ENV{MORVEX_DEVICE}="1"$/\1:\2/p' "$1" \
    | tr 'A-F\n' 'a-f ' | sed 's/ $//'
}

# udev_parse NAME RULES: udevadm test over a device every system has, with
# RULES as /run/udev/rules.d/70-morvex.rules (a tmpfs on /run in a mount
# namespace of its own, so the machine's /run is not touched); no line of
# what it says of the file may be "Invalid" or "ignoring".
udev_parse() {
  if [ -z "$UDEV_NS" ]; then return 0; fi
  cp "$2" "$MVX_TMP/udev-in.rules"
  run_program "udev-$1" $UDEV_NS sh -c 'mount -t tmpfs -o mode=755 tmpfs /run &&
    mkdir -p /run/udev/rules.d && cp "$1" /run/udev/rules.d/70-morvex.rules &&
    udevadm test --action=add /sys/devices/virtual/mem/null 2>&1 | grep -F 70-morvex.rules' \
    sh "$MVX_TMP/udev-in.rules"
  if grep -q '^Reading rules file: /run/udev/rules.d/70-morvex.rules$' "$MVX_TMP/udev-$1.out"; then
    pass "$1: udevadm test reads the rules"
  else
    fail "$1: udevadm test did not read the rules"
  fi
  if grep -Eq 'Invalid|ignoring' "$MVX_TMP/udev-$1.out"; then
    fail "$1: udev ignores lines of the rules"
  else
    pass "$1: udev takes every line of the rules"
  fi
}
UDEV_NS=""
if ! command -v udevadm >/dev/null 2>&1; then
  need_program udevadm udev
elif [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  UDEV_NS="unshare -m"
elif unshare -rm true 2>/dev/null; then
  UDEV_NS="unshare -rm"
elif [ -n "${CI:-}" ]; then
  fail "no private mount namespace for udevadm test (unshare -m) and CI is set"
else
  echo "note: no private mount namespace here (unshare -m); udev does not read the rules in this run"
fi
BUILTIN="1209:4d01 1209:4d02 1209:4d03 1209:4d04 1209:4d05 1209:4d06 1209:4d07 1209:4d08 1209:4e01"

run_program builtin "$conf" udev-rules --builtin -o "$MVX_TMP/builtin.rules"
expect_rc "udev-rules --builtin" 0
[ "$(rule_ids "$MVX_TMP/builtin.rules")" = "$BUILTIN" ] && pass "built-in: $BUILTIN" || fail "built-in: $(rule_ids "$MVX_TMP/builtin.rules")"
udev_parse builtin "$MVX_TMP/builtin.rules"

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
# The display name on the line above its rule (a display name may hold
# anything a line may: controls are escaped, so it stays one comment line).
if grep -A1 -x '# Desk Token' "$MVX_TMP/conf.rules" | grep -q 'KERNELS=="\*:ABCD:0012\.\*"'; then
  pass "the display name is noted above its rule"
else
  fail "no display name comment above the rule of abcd:0012"
fi
udev_parse configured "$MVX_TMP/conf.rules"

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
