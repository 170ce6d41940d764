# Shared set-up of the real-program tests; sourced by the *_test.sh scripts.
#
# CTest gives MVX_BIN (build/bin) and MVX_LIB (build/lib). Every test
#   - runs in a temporary folder ($MVX_TMP), removed at the end;
#   - makes sure the programs cannot reach a pcscd (PCSCLITE_CSOCK_NAME points
#     into the empty temporary folder), so a reader they list is morvex's;
#   - starts its own `morvex-sim serve` ($MORVEX_SIM_SOCKET) that ends with
#     the test;
#   - bounds every program with `timeout`.
# A Debian program that is missing makes the test skip (exit 77), unless the
# variable CI is set: then it fails.
set -u

: "${MVX_BIN:?MVX_BIN (the build's bin folder) is not set}"
: "${MVX_LIB:?MVX_LIB (the build's lib folder) is not set}"

MVX_TMP=$(mktemp -d "${TMPDIR:-/tmp}/mvx-dropin.XXXXXX")
MVX_SIM_PID=""
MVX_FAILURES=0
MVX_TIMEOUT=${MVX_TIMEOUT:-30}

mvx_cleanup() {
  if [ -n "$MVX_SIM_PID" ]; then
    kill "$MVX_SIM_PID" 2>/dev/null
    wait "$MVX_SIM_PID" 2>/dev/null
  fi
  if [ -n "${MVX_EXTRA_CLEANUP:-}" ]; then eval "$MVX_EXTRA_CLEANUP"; fi
  rm -rf "$MVX_TMP"
}
trap mvx_cleanup EXIT
trap 'exit 1' INT TERM HUP

# need_program PROGRAM PACKAGE
need_program() {
  if command -v "$1" >/dev/null 2>&1; then return 0; fi
  if [ -n "${CI:-}" ]; then
    echo "FAIL: $1 is not installed (Debian package $2; scripts/bootstrap installs it) and CI is set"
    exit 1
  fi
  echo "SKIP: $1 is not installed (Debian package $2; scripts/bootstrap installs it)"
  exit 77
}

# No pcscd for the programs: the client socket pcsc-lite would use lies in
# a folder that has none. A pcscd running on the machine is reported, and
# cannot be reached.
export PCSCLITE_CSOCK_NAME="$MVX_TMP/no-pcscd/pcscd.comm"
if pids=$(pgrep -x pcscd 2>/dev/null); then
  echo "note: pcscd runs here (pid $(echo $pids)); the programs cannot reach it (PCSCLITE_CSOCK_NAME=$PCSCLITE_CSOCK_NAME)"
fi

# The simulator's hidapi in place of the system's, for morvex.
MVX_HIDSIM="$MVX_LIB/hidsim"
MVX_PCSCLITE="$MVX_LIB/pcsclite"
MVX_LIBRARY="$MVX_LIB/libmorvex.so.1"

# $MVX_LOADS COMMAND...: runs a program that loads libmorvex (left unquoted
# on purpose). A sanitizer build of the library needs the sanitizer's
# runtime first in the library list of a program not built with it, so it
# is preloaded there (and only there: the shell's own tools run as they are).
# $MVX_LOADS_INTERPRETED is the same for a perl or python program: those
# interpreters leave their own heap to the end of the process by design, so
# LeakSanitizer is off there (the library's leaks are checked in the compiled
# programs here and in the unit tests). Nor does ThreadSanitizer report
# threads left unjoined at their exit: the interpreter never unloads the
# library, whose unload joins the helper of a lock wait that ran out while
# another test process kept the machine-wide lock (the unit tests check that).
if [ -n "${MVX_SANITIZER_RUNTIME:-}" ]; then
  MVX_LOADS="env LD_PRELOAD=$MVX_SANITIZER_RUNTIME"
  MVX_LOADS_INTERPRETED="$MVX_LOADS ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  MVX_LOADS_INTERPRETED="$MVX_LOADS_INTERPRETED TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}report_thread_leaks=0"
else
  MVX_LOADS="env"
  MVX_LOADS_INTERPRETED="env"
fi

# start_sim [SCENARIO-TEXT]: a daemon of the test's own; waits until it answers.
start_sim() {
  export MORVEX_SIM_SOCKET="$MVX_TMP/sim.sock"
  if [ $# -gt 0 ]; then
    printf '%s\n' "$1" > "$MVX_TMP/scenario"
    "$MVX_BIN/morvex-sim" serve --exit-with-parent --scenario "$MVX_TMP/scenario" \
      > "$MVX_TMP/sim.log" 2>&1 &
  else
    "$MVX_BIN/morvex-sim" serve --exit-with-parent > "$MVX_TMP/sim.log" 2>&1 &
  fi
  MVX_SIM_PID=$!
  for _ in $(seq 1 100); do
    if "$MVX_BIN/morvex-sim" ctl ping >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "FAIL: morvex-sim serve did not come up:"
  cat "$MVX_TMP/sim.log"
  exit 1
}

sim_ctl() {
  "$MVX_BIN/morvex-sim" ctl "$@"
}

# run_program NAME COMMAND...: runs COMMAND with a time limit, its output in
# $MVX_TMP/NAME.out, printed for the log; sets MVX_RC.
run_program() {
  name=$1
  shift
  echo "\$ $*"
  timeout "$MVX_TIMEOUT" "$@" > "$MVX_TMP/$name.out" 2>&1
  MVX_RC=$?
  sed 's/^/  | /' "$MVX_TMP/$name.out"
  if [ "$MVX_RC" -eq 124 ]; then echo "  (timed out after ${MVX_TIMEOUT}s)"; fi
  echo "  exit status $MVX_RC"
}

pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; MVX_FAILURES=$((MVX_FAILURES + 1)); }

# expect_rc WHAT CODE
expect_rc() {
  if [ "$MVX_RC" -eq "$2" ]; then pass "$1 (exit status $2)"; else fail "$1: exit status $MVX_RC, expected $2"; fi
}

# expect_in NAME WHAT PATTERN: the output of NAME has a line matching the
# extended regular expression PATTERN.
expect_in() {
  if grep -Eq -- "$3" "$MVX_TMP/$1.out"; then pass "$2"; else fail "$2: no line matches /$3/"; fi
}

expect_not_in() {
  if grep -Eq -- "$3" "$MVX_TMP/$1.out"; then fail "$2: a line matches /$3/"; else pass "$2"; fi
}

# count_in NAME PATTERN: the number of lines of NAME's output matching PATTERN.
count_in() {
  grep -Ec -- "$2" "$MVX_TMP/$1.out"
}

# maps_have_morvex PID: the process has libmorvex mapped (so its PC/SC calls
# go to morvex, not to a pcsc-lite that found its way in).
maps_have_morvex() {
  grep -q 'libmorvex\.so' "/proc/$1/maps" 2>/dev/null
}

finish() {
  if [ "$MVX_FAILURES" -eq 0 ]; then
    echo "all checks passed"
    exit 0
  fi
  echo "$MVX_FAILURES check(s) failed"
  exit 1
}

# Facts of the simulator's default devices (docs/simulator.md, docs/test-card.md).
TOKEN_READER="Morvex Token 00"
NFC_READER="Morvex NFC Reader 01"
TOKEN_ATR="3B 95 96 81 31 FE 45 80 53 4D 56 58 98"
# A contactless card's ATR in the PC/SC form 3B 8n 80 01 ...
NFC_ATR_RE="3B 8[0-9A-F] 80 01( [0-9A-F]{2})+"
