#!/bin/sh
# One guest test's result from the last run of scripts/test-kernel, for CTest:
#   ctest-result.sh RESULTS-DIR EXECUTABLE SUITE.TEST
# Prints the test's part of the guest log; exit 0 passed, 77 skipped (also
# when the guest could not start and CI is not set), 1 otherwise.
R=$1
name=$2
test=$3
status=$(cat "$R/status" 2>/dev/null) || { echo "no guest results in $R: kernel.guest (scripts/test-kernel) has not run"; exit 1; }
case "$status" in
  skip:*) echo "$status"; exit 77 ;;
  ok) ;;
  *) echo "the guest run failed: $status"; exit 1 ;;
esac
code=$(awk -v n="$name" '$1 == n { print $2 }' "$R/runs")
case "$code" in
  "") echo "$name was not run in the guest"; exit 1 ;;
  missing) echo "$name was not built when the guest ran"; exit 1 ;;
  no-daemon) echo "the shared simulator did not start for $name"; exit 1 ;;
esac
log=$R/$name.log
# The lines from "[ RUN      ] TEST" to the line that ends it.
awk -v t="$test" '
  $0 == "[ RUN      ] " t { on = 1 }
  on { print }
  on && index($0, "] " t " (") && $0 !~ /^\[ RUN/ { exit }
' "$log"
end=$(grep -E "^\[ +(OK|FAILED|SKIPPED) +\] $test \([0-9]+ ms\)$" "$log" | head -n 1)
case "$end" in
  "[       OK ]"*) exit 0 ;;
  "[  SKIPPED ]"*) exit 77 ;;
  "[  FAILED  ]"*)
    # Failed once: the second run decides, as a host test's re-run does.
    again=$R/$name.rerun.log
    if [ -f "$again" ] && grep -qE "^\[ +OK \] $test \([0-9]+ ms\)$" "$again"; then
      echo "(failed in the first run, passed when run again)"
      exit 0
    fi
    exit 1
    ;;
esac
if grep -qxF "[ RUN      ] $test" "$log"; then
  echo "(the test started but did not finish: $name ended with status $code)"
else
  echo "(the test did not run in the guest)"
fi
exit 1
