#!/usr/bin/env bash
# Start-up time (exec to the splash page's finished load) and idle memory (PSS of the program and
# its WebKit child processes, from smaps_rollup) of the GTK backend's two windows, a minimal
# GTK + WebKitGTK program and pywebview, all showing the same splash page, in one run.
# Usage: bench/startup/run.sh [BUILD_DIR] [RUNS]; needs an X display (it starts Xvfb when none).
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-7}
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$build" "$runs"
fi
export NO_AT_BRIDGE=1
here=$(dirname "$(realpath "$0")")
pages=$(mktemp -d)
trap 'rm -rf "$pages"' EXIT
"$build/bench/startup/bench_driver" --dump "$pages"

# PSS in KiB of a process and all its descendants.
tree_pss() {
  local pids=("$1") all=() i=0
  while [ $i -lt ${#pids[@]} ]; do
    local p=${pids[$i]}; all+=("$p"); i=$((i + 1))
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
  done
  local sum=0
  for p in "${all[@]}"; do
    local kb
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    sum=$((sum + ${kb:-0}))
  done
  echo "$sum"
}

measure() { # name command...
  local name=$1; shift
  local times=() mems=()
  for _ in $(seq "$runs"); do
    local out; out=$(mktemp)
    local start; start=$(date +%s%N)
    setsid "$@" >"$out" 2>/dev/null &
    local pid=$!
    local waited=0
    until grep -q '^loaded' "$out" || [ $waited -ge 300 ]; do sleep 0.05; waited=$((waited + 1)); done
    local loaded; loaded=$(awk '/^loaded/ {print $2; exit}' "$out")
    sleep 4
    mems+=("$(tree_pss "$pid")")
    times+=("$(( (loaded - start) / 1000000 ))")
    kill -- -"$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    sleep 0.5
    rm -f "$out"
  done
  local t m
  t=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  m=$(printf '%s\n' "${mems[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%-12s start-up %5d ms   idle PSS %6.1f MiB   (median of %d)\n' "$name" "$t" "$(echo "$m / 1024" | bc -l)" "$runs"
  echo "$name $t $m" >>"$pages/results"
}

measure backend "$build/bench/startup/bench_driver"
measure minimal "$build/bench/startup/bench_minimal" "$pages"
if /usr/bin/python3 -c 'import webview' 2>/dev/null; then
  measure pywebview /usr/bin/python3 "$here/pywebview_page.py" "$pages"
fi
awk 'NR==1 {bt=$2; bm=$3} {printf "%-12s time x%.2f  memory x%.2f (against the backend)\n", $1, $2/bt, $3/bm}' "$pages/results"
