#!/bin/sh
# pyscard (python3-pyscard), unchanged, reads the UID of every kind of tag
# with FF CA 00 00 00 and reads and writes a Mifare Classic block and an
# NTAG page with the standard reader commands (pyscard_contactless.py), on
# a simulated contactless reader whose field starts empty.
. "$(dirname "$0")/dropin_common.sh"
PY=/usr/bin/python3
if ! [ -x "$PY" ] || ! "$PY" -c 'import smartcard' 2>/dev/null; then
  need_program pyscard-module-for-usr-bin-python3 python3-pyscard
fi
start_sim 'nfc name=nfc vid=1209 pid=4e01 manufacturer=Morvex product="NFC Reader" field=none'
export LD_LIBRARY_PATH="$MVX_HIDSIM:$MVX_PCSCLITE"
export MVX_CTL="$MVX_BIN/morvex-sim ctl"
MVX_TIMEOUT=120 run_program pyscard $MVX_LOADS_INTERPRETED "$PY" "$(dirname "$0")/pyscard_contactless.py"
expect_rc "the pyscard contactless session" 0
expect_in pyscard "the session's checks passed" "^pyscard contactless: all checks passed\$"
finish
