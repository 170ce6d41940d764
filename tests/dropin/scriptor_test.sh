#!/bin/sh
# scriptor (pcsc-tools) on morvex: APDUs from a file go to the token's test
# card (docs/test-card.md) and get the card's answers.
. "$(dirname "$0")/dropin_common.sh"
need_program scriptor pcsc-tools
start_sim
export LD_LIBRARY_PATH="$MVX_HIDSIM:$MVX_PCSCLITE"

cat > "$MVX_TMP/apdus" <<'APDUS'
# the test application, then the transparent file E101
00 A4 04 00 08 F0 4D 56 58 54 45 53 54
00 A4 00 0C 02 E1 01
00 D6 00 10 04 CA FE BA BE
00 B0 00 0E 08
80 D0 00 06
80 F4 00 00 04
00 B0 7F 00 01
00 A4 04 00 05 A0 00 00 00 03
00 FF 00 00
APDUS

run_program scriptor $MVX_LOADS_INTERPRETED scriptor -r "$TOKEN_READER" "$MVX_TMP/apdus"
expect_rc "scriptor" 0
expect_in scriptor "scriptor connects with T=1" "^Using T=1 protocol"
# expect_answer N PATTERN WHAT: the N-th answer line of scriptor ("< ...").
expect_answer() {
  line=$(grep '^< ' "$MVX_TMP/scriptor.out" | sed -n "$1p")
  if printf '%s\n' "$line" | grep -Eq -- "^< $2( :|\$)"; then pass "$3: $line"; else fail "$3: got \"$line\", expected \"< $2\""; fi
}
expect_answer 1 "90 00" "SELECT by AID"
expect_answer 2 "90 00" "SELECT of the file E101"
expect_answer 3 "90 00" "UPDATE BINARY at 0x10"
expect_answer 4 "00 00 CA FE BA BE 00 00 90 00" "READ BINARY reads back what was written"
expect_answer 5 "00 01 02 03 04 05 90 00" "GENERATE 6 bytes"
expect_answer 6 "00 00 00 06 90 00" "COUNT: six APDUs since power-on"
expect_answer 7 "6B 00" "READ BINARY past the end of the file"
expect_answer 8 "6A 82" "SELECT of an unknown AID"
expect_answer 9 "6D 00" "an unknown INS"
if [ "$(grep -c '^< ' "$MVX_TMP/scriptor.out")" -eq 9 ]; then pass "nine answers"; else fail "not nine answers"; fi
finish
