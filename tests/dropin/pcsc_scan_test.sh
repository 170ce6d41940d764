#!/bin/sh
# pcsc_scan (pcsc-tools) on morvex: the reader list, the ATRs of the token's
# card and of the contactless card, and card removal and insertion driven by
# `morvex-sim ctl` while it runs. Pointed at morvex the usual way:
# LD_LIBRARY_PATH with the folder of morvex's libpcsclite.so.1.
. "$(dirname "$0")/dropin_common.sh"
need_program pcsc_scan pcsc-tools
start_sim
export LD_LIBRARY_PATH="$MVX_HIDSIM:$MVX_PCSCLITE"

# 1. The reader list.
run_program list $MVX_LOADS pcsc_scan -r
expect_rc "pcsc_scan -r" 0
expect_in list "the token is listed" "^[0-9]+: $TOKEN_READER\$"
expect_in list "the contactless reader is listed" "^[0-9]+: $NFC_READER\$"

# 2. A timed run (-n: no ATR analysis, which would fetch a list from the
#    network) with card events.
out="$MVX_TMP/scan.out"
timeout 40 $MVX_LOADS pcsc_scan -n > "$out" 2>&1 &
scan_pid=$!

# Lines "READER|STATE|ATR" from pcsc_scan's event blocks, in order.
events() {
  awk '/^ *Reader [0-9]+: /{sub(/^ *Reader [0-9]+: /, ""); r=$0; s=""; next}
       r != "" && /Card state:/{sub(/^ *Card state: */, ""); s=$0; next}
       r != "" && /^ *ATR: /{sub(/^ *ATR: */, ""); print r "|" s "|" $0; r=""}' "$out"
}
# wait_for N PATTERN: until the events have at least N lines matching PATTERN.
wait_for() {
  for _ in $(seq 1 150); do
    if [ "$(events | grep -Ec -- "$2")" -ge "$1" ]; then return 0; fi
    if ! kill -0 "$scan_pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}
step() {
  if wait_for "$1" "$2"; then pass "$3"; else fail "$3: no event /$2/ (x$1) within 15 s"; fi
}

step 1 "^$TOKEN_READER\|Card inserted.*\|$TOKEN_ATR\$" "the token's card is shown with its ATR"
step 1 "^$NFC_READER\|Card inserted.*\|$NFC_ATR_RE\$" "the contactless card is shown with its ATR"
scanner=$(pgrep -P "$scan_pid" -x pcsc_scan)
if [ -n "$scanner" ] && maps_have_morvex "$scanner"; then pass "pcsc_scan runs on libmorvex"; else fail "pcsc_scan has no libmorvex mapped"; fi

sim_ctl remove token >/dev/null
step 1 "^$TOKEN_READER\|Card removed" "the removal of the token's card is shown"
sim_ctl insert token >/dev/null
step 2 "^$TOKEN_READER\|Card inserted" "the insertion of the token's card is shown"
sim_ctl remove nfc >/dev/null
step 1 "^$NFC_READER\|Card removed" "the contactless card leaving the field is shown"
sim_ctl insert nfc typeA >/dev/null
step 2 "^$NFC_READER\|Card inserted.*\|$NFC_ATR_RE\$" "a contactless card entering the field is shown"

kill "$scan_pid" 2>/dev/null
wait "$scan_pid" 2>/dev/null
echo "pcsc_scan printed:"
tr -d '\r' < "$out" | grep -v '^ *[-\\|/ ]*$' | sed 's/^/  | /'
echo "events seen:"
events | sed 's/^/  /'
finish
