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

# Lines "READER|STATE|ATR" from pcsc_scan's event blocks, in order; ATR is
# empty for a block without one (pcsc_scan prints none when cbAtr is 0).
events() {
  tr -d '\r' < "$out" | awk '
       function flush() { if (r != "" && s != "") print r "|" s "|"; r = "" }
       /^ *Reader [0-9]+: /{flush(); sub(/^ *Reader [0-9]+: /, ""); r=$0; s=""; next}
       r != "" && /Card state:/{sub(/^ *Card state: */, ""); s=$0; next}
       r != "" && /^ *ATR: /{sub(/^ *ATR: */, ""); print r "|" s "|" $0; r=""; next}
       /^[A-Z][a-z][a-z] [A-Z][a-z][a-z] /{flush()}
       /Scanning present readers/{flush()}
       END { flush() }'
}
# The reader list of pcsc_scan's last "Scanning present readers..." block.
last_listing() {
  tr -d '\r' < "$out" | awk '/Scanning present readers/{n++; list=""; on=1; next}
       on && /^[0-9]+: /{list = list $0 "\n"; next}
       on {on=0}
       END { printf "%d\n%s", n, list }'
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
# An empty slot has no ATR: the old card's is not shown under "Card removed".
step 1 "^$TOKEN_READER\|Card removed.*\|\$" "the removed card's event shows no ATR"
sim_ctl insert token >/dev/null
step 2 "^$TOKEN_READER\|Card inserted" "the insertion of the token's card is shown"
sim_ctl remove nfc >/dev/null
step 1 "^$NFC_READER\|Card removed" "the contactless card leaving the field is shown"
sim_ctl insert nfc typeA >/dev/null
step 2 "^$NFC_READER\|Card inserted.*\|$NFC_ATR_RE\$" "a contactless card entering the field is shown"

# 3. The token unplugged: its name is an unknown reader now, so pcsc_scan
#    lists the readers again, without the token, and goes on watching.
#    (Over the substitute nothing announces a device that is plugged in
#    later; the guest-kernel run, with real uevents, shows that too.)
sim_ctl unplug token >/dev/null
unplugged=""
for _ in $(seq 1 150); do
  listing=$(last_listing)
  if [ "$(echo "$listing" | head -n 1)" -ge 2 ] && ! echo "$listing" | grep -q ": $TOKEN_READER\$"; then
    unplugged=1
    break
  fi
  kill -0 "$scan_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$unplugged" ]; then pass "after the unplug the readers are listed again without the token"; else
  fail "no new reader list without the token after the unplug"; fi
sim_ctl remove nfc >/dev/null
step 2 "^$NFC_READER\|Card removed" "pcsc_scan goes on after the unplug: a card event is shown"
if kill -0 "$scan_pid" 2>/dev/null; then pass "pcsc_scan keeps running across the unplug"; else
  fail "pcsc_scan ended after the unplug"; fi

kill "$scan_pid" 2>/dev/null
wait "$scan_pid" 2>/dev/null
echo "pcsc_scan printed:"
tr -d '\r' < "$out" | grep -v '^ *[-\\|/ ]*$' | sed 's/^/  | /'
echo "events seen:"
events | sed 's/^/  /'
finish
