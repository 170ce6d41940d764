#!/bin/sh
# opensc-tool (OpenSC) on morvex, pointed at it the OpenSC way: an
# opensc.conf (OPENSC_CONF) whose pcsc reader driver loads libmorvex.so.1 as
# its provider_library. Readers, ATRs and APDUs on each reader; then the
# same with vsmartcard's vicc (--type iso7816) as the token's card.
. "$(dirname "$0")/dropin_common.sh"
need_program opensc-tool opensc
export LD_LIBRARY_PATH="$MVX_HIDSIM"   # only the simulator's hidapi
cat > "$MVX_TMP/opensc.conf" <<CONF
app default {
  reader_driver pcsc {
    provider_library = $MVX_LIBRARY;
  }
}
CONF
export OPENSC_CONF="$MVX_TMP/opensc.conf"

# The reader numbers opensc-tool gives, by name.
reader_number() {
  awk -v name="$1" '$1 ~ /^[0-9]+$/ && index($0, name) {print $1; exit}' "$MVX_TMP/list.out"
}

start_sim
run_program list $MVX_LOADS opensc-tool -l
expect_rc "opensc-tool -l" 0
expect_in list "the token is listed, with a card" "^[0-9]+ +Yes +$TOKEN_READER\$"
expect_in list "the contactless reader is listed, with a card" "^[0-9]+ +Yes +$NFC_READER\$"

SELECT_APP=00A4040008F04D565854455354
for reader in "$TOKEN_READER" "$NFC_READER"; do
  n=$(reader_number "$reader")
  [ -n "$n" ] || { fail "no number for $reader"; continue; }
  run_program atr $MVX_LOADS opensc-tool -r "$n" -a
  expect_rc "opensc-tool -r $n -a ($reader)" 0
  if [ "$reader" = "$TOKEN_READER" ]; then
    expect_in atr "the token card's ATR" "^3b:95:96:81:31:fe:45:80:53:4d:56:58:98\$"
  else
    expect_in atr "a contactless card's ATR" "^3b:8[0-9a-f]:80:01(:[0-9a-f]{2})+\$"
  fi
  run_program apdu $MVX_LOADS opensc-tool -r "$n" -s "$SELECT_APP" -s 80D0000005 -s 00B0000004 -s 00A40000023F00
  expect_rc "opensc-tool -r $n -s ... ($reader)" 0
  expect_in apdu "SELECT of the test application: 90 00" "^Received \(SW1=0x90, SW2=0x00\)\$"
  expect_in apdu "GENERATE 5: 00 01 02 03 04" "^00 01 02 03 04 "
  expect_in apdu "READ BINARY with no file selected: 69 86" "^Received \(SW1=0x69, SW2=0x86\)"
  if [ "$(count_in apdu '^Sending: ')" -eq 4 ]; then pass "four APDUs sent"; else fail "not four APDUs sent"; fi
done

# Another process resets the token's card while opensc-tool is at work (a
# 600 ms command gives it the time): OpenSC is told SCARD_W_RESET_CARD,
# reconnects and carries on. The card's APDU count since its power-up, read
# last, shows that the reset happened inside the session. The other process
# is connected before opensc-tool starts and resets when told to, once the
# simulator's record shows the first of those commands reached the token.
n=$(reader_number "$TOKEN_READER")
WORK=80E00258
cat > "$MVX_TMP/resetter.py" <<PY
import sys
from smartcard.scard import *
hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
if hr == SCARD_S_SUCCESS:
    hr, card, proto = SCardConnect(ctx, "$TOKEN_READER", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
print("connected 0x%08X" % (hr & 0xFFFFFFFF), flush=True)
sys.stdin.readline()
if hr == SCARD_S_SUCCESS:
    hr = SCardDisconnect(card, SCARD_RESET_CARD)
print("reset 0x%08X" % (hr & 0xFFFFFFFF), flush=True)
PY
# wait_for WHAT COMMAND...: until COMMAND succeeds, for $MVX_TIMEOUT seconds
# at most; false (and a failure) when it never does.
wait_for() {
  what=$1
  shift
  for _ in $(seq 1 $((MVX_TIMEOUT * 20))); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "$what within ${MVX_TIMEOUT}s"
  return 1
}
resetter_connected() { grep -q '^connected ' "$MVX_TMP/resetter.out"; }
work_reached_the_token() { sim_ctl record token | grep -qi "$(echo $WORK | tr 'A-F' 'a-f')"; }
if /usr/bin/python3 -c 'import smartcard' 2>/dev/null; then
  mkfifo "$MVX_TMP/go"
  timeout "$MVX_TIMEOUT" $MVX_LOADS_INTERPRETED LD_LIBRARY_PATH="$MVX_HIDSIM:$MVX_PCSCLITE" /usr/bin/python3 \
    "$MVX_TMP/resetter.py" < "$MVX_TMP/go" > "$MVX_TMP/resetter.out" 2>&1 &
  resetter=$!
  exec 3> "$MVX_TMP/go"
  wait_for "the other process connected" resetter_connected
  sim_ctl record-clear token > /dev/null
  echo "\$ $MVX_LOADS opensc-tool -r $n -s $SELECT_APP -s $WORK -s $WORK -s $WORK -s 80D0000005 -s 80F4000004"
  timeout "$MVX_TIMEOUT" $MVX_LOADS opensc-tool -r "$n" -s "$SELECT_APP" -s $WORK -s $WORK -s $WORK -s 80D0000005 \
    -s 80F4000004 > "$MVX_TMP/reset.out" 2>&1 &
  opensc=$!
  wait_for "opensc-tool's first long command on the token" work_reached_the_token
  echo go >&3
  exec 3>&-
  wait "$opensc"
  MVX_RC=$?
  sed 's/^/  | /' "$MVX_TMP/reset.out"
  echo "  exit status $MVX_RC"
  wait "$resetter"
  expect_rc "opensc-tool across another process's reset" 0
  if grep -q '^reset 0x00000000$' "$MVX_TMP/resetter.out"; then pass "the other process reset the card"
  else fail "the other process did not reset the card: $(cat "$MVX_TMP/resetter.out")"; fi
  if [ "$(count_in reset '^Received \(SW1=0x90, SW2=0x00\)')" -eq 6 ]; then pass "every APDU answered 90 00 across the reset"
  else fail "not every APDU answered 90 00 across the reset"; fi
  # COUNT answers the APDUs since the last power-up (itself included): fewer
  # than the six sent means the card was reset during the session.
  count=$(awk '/^Sending: 80 F4/ {getline; getline; print $4; exit}' "$MVX_TMP/reset.out")
  if [ -n "$count" ] && [ "$((0x$count))" -lt 6 ]; then pass "the reset came inside the session (count $count)"
  else fail "no reset inside the session (count '$count')"; fi
else
  echo "SKIP: the reset part needs python3-pyscard"
fi
kill "$MVX_SIM_PID"; wait "$MVX_SIM_PID" 2>/dev/null; MVX_SIM_PID=""

# vicc behind the token. vicc as packaged needs its module path and a
# Crypto -> Cryptodome link (notes on vsmartcard).
need_program vicc vsmartcard-vpicc
if [ ! -d /usr/lib/python3/dist-packages/Cryptodome ]; then
  [ -n "${CI:-}" ] && { fail "python3-pycryptodome is missing"; finish; }
  echo "SKIP: vicc needs python3-pycryptodome"; finish
fi
mkdir -p "$MVX_TMP/pymods"
ln -s /usr/lib/python3/dist-packages/Cryptodome "$MVX_TMP/pymods/Crypto"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PYTHONPATH=/usr/lib/python3/site-packages/virtualsmartcard:$MVX_TMP/pymods \
  timeout 120 /usr/bin/python3 /usr/bin/vicc --type iso7816 --reversed --port "$port" \
  > "$MVX_TMP/vicc.log" 2>&1 &
vicc_pid=$!
MVX_EXTRA_CLEANUP="kill $vicc_pid 2>/dev/null"
# Until vicc listens (a connection to try it would take vicc's one accept).
hexport=$(printf ':%04X ' "$port")
for _ in $(seq 1 100); do
  if cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk '$4 == "0A" {print $2 " "}' | grep -q "$hexport"; then break; fi
  sleep 0.1
done
start_sim "token name=token card=vicc port=$port"

run_program vlist $MVX_LOADS opensc-tool -l
expect_rc "opensc-tool -l (vicc card)" 0
if grep -Eq "^[0-9]+ +Yes +$TOKEN_READER\$" "$MVX_TMP/vlist.out"; then pass "the token holds a card (vicc)"
else fail "the token with the vicc card is not listed with a card"; fi
run_program vatr $MVX_LOADS opensc-tool -r 0 -a
expect_rc "opensc-tool -r 0 -a (vicc card)" 0
expect_in vatr "vicc's iso7816 ATR" "^3b:95:13:81:01:80:73:ff:01:00:0b\$"
# vicc's SELECT with FCI fails inside vicc; P2 = 0C (no answer data) works.
run_program vapdu $MVX_LOADS opensc-tool -r 0 -s 00A4000C023F00 -s 0084000008 -s 00A4040C05A000000003
expect_rc "opensc-tool -s ... (vicc card)" 0
expect_in vapdu "SELECT MF on vicc: 90 00" "^Received \(SW1=0x90, SW2=0x00\)\$"
expect_in vapdu "GET CHALLENGE on vicc: 8 bytes and 90 00" "^([0-9A-F]{2} ){8}"
expect_in vapdu "SELECT of an unknown AID on vicc: 6A 82" "^Received \(SW1=0x6A, SW2=0x82\)"
run_program vname $MVX_LOADS opensc-tool -r 0 -n
expect_in vname "OpenSC names the vicc card as it does on pcscd" "^Unsupported card\$"
finish
