#!/bin/sh
# pyscard (python3-pyscard) on morvex: pyscard_session.py lists readers,
# connects, transmits, and waits in SCardGetStatusChange for a card that
# `morvex-sim ctl` takes out and puts back. Debian's python3 is used (the
# module is installed for it), pointed at morvex with LD_LIBRARY_PATH.
. "$(dirname "$0")/dropin_common.sh"
PY=/usr/bin/python3
if ! [ -x "$PY" ] || ! "$PY" -c 'import smartcard' 2>/dev/null; then
  need_program pyscard-module-for-usr-bin-python3 python3-pyscard
fi
start_sim
export LD_LIBRARY_PATH="$MVX_HIDSIM:$MVX_PCSCLITE"
export MVX_CTL="$MVX_BIN/morvex-sim ctl"
MVX_TIMEOUT=60 run_program pyscard $MVX_LOADS_INTERPRETED "$PY" "$(dirname "$0")/pyscard_session.py"
expect_rc "the pyscard session" 0
expect_in pyscard "the session's checks passed" "^pyscard session: all checks passed\$"
finish
