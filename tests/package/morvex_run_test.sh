#!/bin/sh
# morvex-run in the build tree: the library path and socket the program gets,
# its exit status passed through (signal deaths as 128+N), and the simulator
# of --sim: it serves the program for its whole life (also while the program
# answers Ctrl-C) and is gone when the program ends, fails or is killed, and
# when morvex-run itself is killed.
. "$(dirname "$0")/sanitizer_runtime.sh"
. "$(dirname "$0")/../dropin/dropin_common.sh"
RUN="$MVX_BIN/morvex-run"
SIM="$MVX_BIN/morvex-sim"
[ -x "$RUN" ] || { echo "FAIL: $RUN is not built"; exit 1; }
unset MORVEX_SIM_SOCKET
# morvex-run's private folders go into the test's own.
unset XDG_RUNTIME_DIR
export TMPDIR="$MVX_TMP"

# gone PID: true once the process has ended (waits up to 3 s).
gone() {
  for _ in $(seq 1 60); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}
# The simulators that are children of PID.
sims_of() { pgrep -P "$1" -x morvex-sim | tr '\n' ' '; }

# What the program is given.
printf '%s\n' 'echo "LIB=$LD_LIBRARY_PATH"' 'echo "SOCK=${MORVEX_SIM_SOCKET:-none}"' \
  "$SIM"' ctl ping' > "$MVX_TMP/env.sh"
LD_LIBRARY_PATH=/old/folder run_program env "$RUN" --sim sh "$MVX_TMP/env.sh"
expect_rc "morvex-run --sim" 0
expect_in env "the private libpcsclite folder, then hidsim, then the caller's path" \
  "^LIB=$MVX_LIB/pcsclite:$MVX_LIB/hidsim:/old/folder\$"
expect_in env "a private socket" "^SOCK=$MVX_TMP/morvex-run\.[^/]+/sim\.sock\$"
expect_in env "a simulator answers on it" "^ok\$"
sock=$(sed -n 's/^SOCK=//p' "$MVX_TMP/env.out")
if [ -n "$sock" ] && [ ! -e "$sock" ] && [ ! -e "${sock%/sim.sock}" ]; then
  pass "the socket and its folder are removed afterwards"
else fail "left behind: $sock"; fi

(
  unset LD_LIBRARY_PATH
  export MORVEX_SIM_SOCKET=/nowhere
  run_program plain "$RUN" sh "$MVX_TMP/env.sh"
)
expect_in plain "without --sim only the libpcsclite folder" "^LIB=$MVX_LIB/pcsclite\$"
expect_in plain "and the socket is left alone" "^SOCK=/nowhere\$"

# Exit status, with and without a simulator: CASE|ARGS|EXPECTED.
: > "$MVX_TMP/not-executable"
while IFS='|' read -r what args want; do
  for sim in "" --sim; do
    # shellcheck disable=SC2086
    eval "set -- $args"
    timeout 30 "$RUN" $sim "$@" > "$MVX_TMP/rc.out" 2>&1
    rc=$?
    if [ "$rc" -eq "$want" ]; then pass "$what ${sim:-(no --sim)}: $rc"
    else fail "$what ${sim:-(no --sim)}: exit status $rc, expected $want"; sed 's/^/  | /' "$MVX_TMP/rc.out"; fi
  done
done <<EOF
success|sh -c 'exit 0'|0
the program's own status|sh -c 'exit 3'|3
status 255|sh -c 'exit 255'|255
death by SIGTERM|sh -c 'kill -TERM \$\$'|143
death by SIGKILL|sh -c 'kill -KILL \$\$'|137
death by SIGSEGV|sh -c 'kill -SEGV \$\$'|139
a program that is not there|no-such-program-here|127
a file that cannot be run|$MVX_TMP/not-executable|126
EOF
for args in "" "--sim" "--bogus sh"; do
  # shellcheck disable=SC2086
  "$RUN" $args > "$MVX_TMP/usage.out" 2>&1
  rc=$?
  if [ "$rc" -eq 125 ] && grep -q "morvex-run --help" "$MVX_TMP/usage.out"; then
    pass "usage error '$args': 125"; else fail "usage error '$args': exit status $rc"; fi
done

# The simulator's life. The program writes down its parent (morvex-run) and
# morvex-run's simulator, then waits; the test ends it in various ways.
cat > "$MVX_TMP/wait.sh" <<'EOF'
echo "$MORVEX_SIM_SOCKET" > "$1.sock"
echo "RUN=$PPID SIM=$(pgrep -P $PPID -x morvex-sim)" > "$1"
exec sleep 60
EOF
# This one answers Ctrl-C: it asks the simulator once more and exits 5.
cat > "$MVX_TMP/wait-int.sh" <<'EOF'
echo "RUN=$PPID SIM=$(pgrep -P $PPID -x morvex-sim)" > "$1"
sleep 60 &
child=$!
trap 'morvex-sim ctl ping > "$1.int"; kill $child; exit 5' INT
wait $child
EOF
# start_waiting NAME SCRIPT [LAUNCHER]: morvex-run --sim sh SCRIPT in the
# background; sets RUN_PID (morvex-run), SIM_PID and PROG_PID (the program).
start_waiting() {
  info="$MVX_TMP/$1.info"
  rm -f "$info" "$info.int"
  PATH="$MVX_BIN:$PATH" ${3:-} "$RUN" --sim sh "$MVX_TMP/$2" "$info" > "$MVX_TMP/$1.out" 2>&1 &
  BG_PID=$!
  for _ in $(seq 1 100); do [ -s "$info" ] && break; sleep 0.05; done
  RUN_PID=$(sed -n 's/^RUN=\([0-9]*\) .*/\1/p' "$info")
  SIM_PID=$(sed -n 's/.* SIM=\([0-9]*\)$/\1/p' "$info")
  PROG_PID=$(pgrep -P "$RUN_PID" | grep -vx "$SIM_PID" | head -n 1)
  if [ -n "$RUN_PID" ] && [ -n "$SIM_PID" ] && [ -n "$PROG_PID" ]; then
    pass "$1: morvex-run $RUN_PID runs the program $PROG_PID and the simulator $SIM_PID"
  else
    fail "$1: did not start (run '$RUN_PID' sim '$SIM_PID' program '$PROG_PID')"
    sed 's/^/  | /' "$MVX_TMP/$1.out"
  fi
}
# finished NAME WANT: morvex-run ends with WANT and its simulator is gone.
finished() {
  wait "$BG_PID"
  rc=$?
  if [ "$rc" -eq "$2" ]; then pass "$1: exit status $rc"; else fail "$1: exit status $rc, expected $2"; fi
  if [ -n "$SIM_PID" ] && gone "$SIM_PID"; then pass "$1: no simulator left"
  else fail "$1: the simulator $SIM_PID is still there"; kill "$SIM_PID" 2>/dev/null; fi
}

start_waiting killed wait.sh
kill -KILL "$PROG_PID"
finished "the program killed with SIGKILL" 137

start_waiting term wait.sh
kill -TERM "$RUN_PID"
finished "SIGTERM to morvex-run goes to the program" 143

start_waiting hup wait.sh
kill -HUP "$RUN_PID"
finished "SIGHUP to morvex-run goes to the program" 129

# Ctrl-C: the terminal sends SIGINT to the whole foreground process group;
# here morvex-run leads a group of its own (setsid) and the group gets it.
# A background job of a script starts with SIGINT ignored; a foreground
# program at a terminal has it at its default, as env sets it here.
start_waiting ctrl-c wait-int.sh "env --default-signal=INT setsid"
kill -INT "-$RUN_PID"
finished "Ctrl-C that the program handles" 5
if grep -q '^ok$' "$MVX_TMP/ctrl-c.info.int" 2>/dev/null; then
  pass "the simulator still served the program while it handled Ctrl-C"
else fail "the program could not reach the simulator after Ctrl-C"; fi

start_waiting ctrl-c-plain wait.sh "env --default-signal=INT setsid"
kill -INT "-$RUN_PID"
finished "Ctrl-C that ends the program" 130

# SIGTERM at once, most likely while the simulator starts: nothing runs
# on, nothing is left.
"$RUN" --sim sleep 60 > "$MVX_TMP/early.out" 2>&1 &
early=$!
# (once the process is morvex-run: before its exec the shell's own trap
# would take the signal)
real_run=$(readlink -f "$RUN")
for _ in $(seq 1 2000); do [ "$(readlink "/proc/$early/exe" 2>/dev/null)" = "$real_run" ] && break; done
kill -TERM "$early"
wait "$early"
rc=$?
if [ "$rc" -eq 143 ]; then pass "SIGTERM at the start: exit status 143"; else fail "SIGTERM at the start: exit status $rc"; fi
sleep 0.2
if pgrep -f "morvex-sim serve --socket $MVX_TMP/morvex-run" > /dev/null; then
  fail "SIGTERM at the start left a simulator"; else pass "SIGTERM at the start: no simulator left"; fi
if ls -d "$MVX_TMP"/morvex-run.* > /dev/null 2>&1; then fail "SIGTERM at the start left a private folder"
else pass "SIGTERM at the start: no private folder left"; fi

# morvex-run itself killed: the simulator notices its parent is gone.
start_waiting run-killed wait.sh
kill -KILL "$RUN_PID"
wait "$BG_PID" 2>/dev/null
kill -TERM "$PROG_PID" 2>/dev/null
if [ -n "$SIM_PID" ] && gone "$SIM_PID"; then pass "morvex-run killed: its simulator ends by itself"
else fail "morvex-run killed: the simulator $SIM_PID is still there"; kill "$SIM_PID" 2>/dev/null; fi
# Only the empty private folder stays (nobody is left to remove it).
sock=$(cat "$MVX_TMP/run-killed.info.sock")
if [ -n "$sock" ] && [ ! -e "$sock" ]; then pass "morvex-run killed: the simulator removed its socket"
else fail "morvex-run killed: the socket '$sock' is still there"; fi

# A simulator that runs already (MORVEX_SIM_SOCKET) is used, none started.
start_sim
printf '%s\n' 'echo "SOCK=$MORVEX_SIM_SOCKET"' 'echo "OWN=$(pgrep -P $PPID -x morvex-sim | wc -l)"' \
  "$SIM"' ctl list' > "$MVX_TMP/given.sh"
run_program given "$RUN" --sim sh "$MVX_TMP/given.sh"
expect_in given "the given socket" "^SOCK=$MORVEX_SIM_SOCKET\$"
expect_in given "no simulator of its own" "^OWN=0\$"
if kill -0 "$MVX_SIM_PID" 2>/dev/null; then pass "the given simulator still runs afterwards"
else fail "the given simulator was stopped"; fi
unset MORVEX_SIM_SOCKET

# An unchanged PC/SC program.
if command -v pcsc_scan >/dev/null; then
  run_program scan $MVX_LOADS "$RUN" --sim pcsc_scan -r
  expect_rc "morvex-run --sim pcsc_scan -r" 0
  expect_in scan "the token" "^[0-9]+: $TOKEN_READER\$"
  expect_in scan "the contactless reader" "^[0-9]+: $NFC_READER\$"
fi
finish
