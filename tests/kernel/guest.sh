#!/bin/sh
# Runs inside the guest of scripts/test-kernel, started by the initramfs's
# init after switch_root into the host's root (read-only). Loads uhid and
# hid-generic with the host's modprobe, then runs the test executables named
# in tests/kernel/tests.list with Debian's real libhidapi-hidraw (nothing on
# LD_LIBRARY_PATH), and writes into the results share (/run/mvx-results):
#
#   status             "ok", or "skip: REASON" / "fail: REASON" when the run
#                      could not happen
#   timing             guest uptime (seconds) at named steps
#   runs               one line per list entry: NAME EXIT-CODE SECONDS RERUN,
#                      RERUN the exit code of the second run of the tests
#                      that failed ("-" when there was none)
#   NAME.log, NAME.xml the executable's output and its gtest XML report
#   NAME.rerun.log     the output of the second run of the tests that failed
#   kernel.log         the guest's kernel messages at the end
#
# Kernel command line: mvx_src=SOURCE-DIR mvx_build=BUILD-DIR
#   [mvx_filter=GTEST-FILTER] (replaces the entries' filters)
#   [mvx_limit=SECONDS] (the longest one executable may go without a line of
#   output before it counts as hung and is killed, default 300; gtest prints
#   a line as each test starts and ends, so a slow guest on a busy host does
#   not reach it, a test that hangs does)
set -u
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
R=/run/mvx-results

src="" build="" filter="" limit=300
for word in $(cat /proc/cmdline); do
  case "$word" in
    mvx_src=*) src=${word#mvx_src=} ;;
    mvx_build=*) build=${word#mvx_build=} ;;
    mvx_filter=*) filter=${word#mvx_filter=} ;;
    mvx_limit=*) limit=${word#mvx_limit=} ;;
  esac
done

stamp() { echo "$1 $(cut -d' ' -f1 /proc/uptime)" >>"$R/timing"; }

# alive PID: PID runs (an ended child not yet waited for is a zombie).
alive() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/^.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# run_watched LOG COMMAND...: runs COMMAND with its output in LOG and
# returns its exit status; 124 when it went $limit seconds without adding to
# LOG and was killed (TERM, then KILL 5 s later).
run_watched() {
  log=$1
  shift
  "$@" >"$log" 2>&1 </dev/null &
  pid=$!
  size=-1 idle=0
  while alive "$pid"; do
    now=$(stat -c %s "$log" 2>/dev/null || echo 0)
    if [ "$now" != "$size" ]; then
      size=$now idle=0
    elif [ "$idle" -ge "$limit" ]; then
      echo "mvx-guest: $* wrote nothing for ${limit}s; killed"
      kill -TERM "$pid" 2>/dev/null
      sleep 5
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      return 124
    fi
    sleep 1
    idle=$((idle + 1))
  done
  wait "$pid"
}

finish() {
  stamp power-off
  dmesg >"$R/kernel.log" 2>/dev/null
  sync
  echo o >/proc/sysrq-trigger
  sleep 30
}

stamp guest-start
echo "mvx-guest: kernel $(uname -r), source $src, build $build"

# Writable places the tests expect.
mkdir -p /dev/shm /dev/pts /run/user/0
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t devpts devpts /dev/pts 2>/dev/null
chmod 700 /run/user/0
ip link set lo up 2>/dev/null || true
hostname mvx-guest 2>/dev/null || true

if ! modprobe uhid || ! modprobe hid-generic || [ ! -c /dev/uhid ]; then
  echo "skip: no /dev/uhid in the guest (modprobe uhid failed on kernel $(uname -r))" >"$R/status"
  finish
fi
stamp modules-loaded

list="$src/tests/kernel/tests.list"
# The stand-in for morvex-sim: `serve` gets --uhid (see the script).
mkdir -p /run/mvx-bin
cp "$src/tests/kernel/morvex-sim-uhid" /run/mvx-bin/morvex-sim
chmod 755 /run/mvx-bin/morvex-sim
ln -s "$build/bin/morvex-sim" /run/mvx-bin/morvex-sim.real
export MORVEX_SIM_BIN=/run/mvx-bin/morvex-sim
export MVX_SIM_REAL_BIN="$build/bin/morvex-sim"
export HOME=/tmp XDG_RUNTIME_DIR=/run/user/0 MVX_KERNEL_GUEST=1
unset LD_LIBRARY_PATH LD_PRELOAD MORVEX_SIM_SOCKET
cd /tmp

# A shared simulator for entries marked "daemon": the default devices as
# kernel HID devices, found through MORVEX_SIM_SOCKET.
start_shared_daemon() {
  sock=/run/mvx-sim.sock
  "$MVX_SIM_REAL_BIN" serve --uhid --socket "$sock" >"$R/shared-daemon.log" 2>&1 &
  shared_pid=$!
  i=0
  while [ $i -lt 1000 ]; do
    if "$MVX_SIM_REAL_BIN" ctl --socket "$sock" ping >/dev/null 2>&1 &&
      [ "$(grep -l '^HID_PHYS=morvex-sim' /sys/class/hidraw/*/device/uevent 2>/dev/null | wc -l)" -ge 2 ]; then
      export MORVEX_SIM_SOCKET="$sock"
      return 0
    fi
    kill -0 $shared_pid 2>/dev/null || break
    sleep 0.02
    i=$((i + 1))
  done
  return 1
}

stop_shared_daemon() {
  [ -n "${shared_pid:-}" ] || return 0
  kill -TERM "$shared_pid" 2>/dev/null
  wait "$shared_pid" 2>/dev/null
  shared_pid=""
  unset MORVEX_SIM_SOCKET
}

: >"$R/runs"
grep -v '^[[:space:]]*#' "$list" | while read -r name rest; do
  [ -n "$name" ] || continue
  exe="$build/bin/$name"
  entry_filter="" daemon=""
  for opt in $rest; do
    case "$opt" in
      filter=*) entry_filter=${opt#filter=} ;;
      daemon) daemon=1 ;;
    esac
  done
  if [ ! -x "$exe" ]; then
    echo "$name missing 0" >>"$R/runs"
    echo "mvx-guest: $name: not built ($exe)"
    continue
  fi
  args="--gtest_output=xml:$R/$name.xml"
  # A filter given to scripts/test-kernel replaces the entry's own one.
  f="$entry_filter"
  [ -n "$filter" ] && f="$filter"
  [ -n "$f" ] && args="$args --gtest_filter=$f"
  if [ -n "$daemon" ] && ! start_shared_daemon; then
    echo "$name no-daemon 0" >>"$R/runs"
    echo "mvx-guest: $name: the shared morvex-sim --uhid did not come up"
    stop_shared_daemon
    continue
  fi
  t0=$(cut -d' ' -f1 /proc/uptime)
  echo "mvx-guest: running $name"
  rm -f "$R/$name.rerun.log"
  run_watched "$R/$name.log" "$exe" $args
  rc=$?
  # A test that failed runs once more on its own, as on the host (timing
  # between processes on a loaded machine); NAME.rerun.log holds that run.
  # An executable that crashed names no failed test and gets no second run.
  rerun=-
  if [ "$rc" -ne 0 ]; then
    failed=$(sed -n 's/^\[  FAILED  \] \([^ ]*\) ([0-9]* ms)$/\1/p' "$R/$name.log" | paste -sd: -)
    if [ -n "$failed" ]; then
      echo "mvx-guest: running $name again for $failed"
      run_watched "$R/$name.rerun.log" "$exe" --gtest_filter="$failed"
      rerun=$?
    fi
  fi
  t1=$(cut -d' ' -f1 /proc/uptime)
  stop_shared_daemon
  secs=$(echo "$t0 $t1" | awk '{printf "%.2f", $2 - $1}')
  echo "$name $rc $secs $rerun" >>"$R/runs"
  echo "mvx-guest: $name exit $rc after ${secs}s"
done

stamp tests-done
echo ok >"$R/status"
finish
