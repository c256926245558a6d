#!/usr/bin/env bash
# Runs the whole test command (scripts/test.sh) several times in a row and sums each run up: its
# outcome, its wall time, the load average before it, and its slowest GUI test apart from the
# release road, which is not a GUI test of its own.
#   bench/suite/runs.sh [RUNS [LOG_DIR]]     e.g. bench/suite/runs.sh 20 /tmp/suite-runs
# Each run's output is kept in LOG_DIR/run-N.log; the script ends with status 1 when a run failed.
set -uo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}
logs=${2:-$(mktemp -d "${TMPDIR:-/tmp}/mirok-suite-runs-XXXXXX")}
mkdir -p "$logs"
build=${MIROK_BUILD_DIR:-build}
failed=0
printf '%-4s %-7s %8s %6s  %s\n' run outcome seconds load "slowest GUI test"
for n in $(seq 1 "$runs"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s.%N)
  if bash scripts/test.sh >"$logs/run-$n.log" 2>&1; then outcome=passed; else outcome=FAILED failed=1; fi
  seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  # ctest's result lines: "12/231 Test #34: Name ....   Passed    7.31 sec".
  mapfile -t gui < <(ctest --test-dir "$build" -N -L gui | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p')
  slowest=$(grep -E '^ *[0-9]+/[0-9]+ Test +#' "$logs/run-$n.log" |
    sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' |
    grep -Fwf <(printf '%s\n' "${gui[@]}") | sort -rn | head -n 1)
  printf '%-4s %-7s %8.1f %6s  %s\n' "$n" "$outcome" "$seconds" "$load" "$slowest"
done
echo "logs in $logs"
exit "$failed"
