#!/usr/bin/env bash
# Start-up time and idle memory (PSS and anonymous memory of the program and its child processes,
# from smaps_rollup, 5 s after the start) of the real roza-mirok (splash shown, main window hidden,
# helper not yet answering), the GTK backend's two windows without the shell (bench_driver), a minimal GTK +
# WebKitGTK program and pywebview, all showing the same splash page, in one run.
# Two start-up times: "loaded", exec to the splash page's finished load as the program itself
# reports it (roza-mirok prints nothing, so it has none), and "on screen", exec to the moment the
# centred splash area of the screen first looked as it does at idle, measured from outside by
# bench_paint_watch (10 ms resolution) for every program alike.
# A last line times the whole start as the user sees it with the development helper: exec to the
# helper's page on screen in the main window (splash gone), beside the floor of 2.2 s that the
# hand-over keeps after the start.
# Usage: bench/startup/run.sh [BUILD_DIR] [RUNS]. On a fresh Debian 12 machine (as root) it installs
# its peers and builds what it runs; it starts Xvfb and a session bus when there is no display.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/../..")
build_arg=${1:-build}
runs=${2:-7}

if [ -z "${MIROK_BENCH_READY:-}" ]; then
  # The peers: pywebview from Debian with the GTK backend and the WebKitGTK typelib its version
  # asks for (WebKit2 4.0: Debian's 3.3.5 knows no other), and the tools this script uses. The
  # GTK alternatives are named so that apt does not pick the Qt ones.
  peers=(python3-webview gir1.2-gtk-3.0 gir1.2-webkit2-4.0 python3-gi python3-gi-cairo
         xvfb xauth dbus x11-utils bc gawk)
  bash "$repo/scripts/install-packages.sh" "${peers[@]}"
  case "$build_arg" in /*) build=$build_arg ;; *) build=$repo/$build_arg ;; esac
  if [ ! -x "$build/src/shell/roza-mirok" ] || [ ! -x "$build/bench/startup/bench_minimal" ]; then
    (cd "$repo" && bash scripts/setup.sh && MIROK_BUILD_DIR="$build" bash scripts/build.sh)
  fi
  export MIROK_BENCH_READY=1
  build_arg=$build
fi
build=$(realpath "$build_arg")
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$build" "$runs"
fi
export NO_AT_BRIDGE=1
pages=$(mktemp -d)
trap 'rm -rf "$pages"' EXIT
"$build/bench/startup/bench_driver" --dump "$pages"

# PSS in KiB of a process and all its descendants; with "Anonymous" in place of "Pss", its
# anonymous memory, which unlike PSS does not change with other programs that map the same
# libraries (other WebKit programs running on the machine lower PSS).
tree_pss() { # pid [field]
  local pids=("$1") all=() i=0
  while [ $i -lt ${#pids[@]} ]; do
    local p=${pids[$i]}; all+=("$p"); i=$((i + 1))
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
  done
  local sum=0
  for p in "${all[@]}"; do
    local kb
    kb=$(awk -v field="${2:-Pss}:" '$1 == field {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    sum=$((sum + ${kb:-0}))
  done
  echo "$sum"
}

ms_since() { # [ns] start: milliseconds, or "-" when the event never came
  if [ -n "$1" ] && [ "$1" != 0 ]; then echo $(( ($1 - $2) / 1000000 )); else echo -; fi
}
median() { { grep -v '^-$' || true; } | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }

# Each run: bench_paint_watch starts the program, and the program's own "loaded" line (when it
# prints one) lands in the same file as the watcher's "start", "pid" and "painted" lines.
measure() { # name command...
  local name=$1; shift
  local loads=() paints=() mems=() anons=()
  for _ in $(seq "$runs"); do
    local out; out=$(mktemp)
    "$build/bench/startup/bench_paint_watch" ${watch:-} "$@" >"$out" 2>/dev/null &
    local watcher=$!
    local waited=0
    until grep -q '^painted' "$out" || [ $waited -ge 600 ]; do sleep 0.05; waited=$((waited + 1)); done
    local start pid loaded painted
    start=$(awk '/^start/ {print $2; exit}' "$out")
    pid=$(awk '/^pid/ {print $2; exit}' "$out")
    loaded=$(awk '/^loaded/ {print $2; exit}' "$out")
    painted=$(awk '/^painted/ {print $2; exit}' "$out")
    mems+=("$(tree_pss "$pid")")
    anons+=("$(tree_pss "$pid" Anonymous)")
    loads+=("$(ms_since "$loaded" "$start")")
    paints+=("$(ms_since "$painted" "$start")")
    kill -- -"$pid" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    # The program outlives the watcher, whose parent then collects it (or not): wait until it is
    # gone or a zombie.
    while [ -e /proc/"$pid" ] && ! grep -q ') Z' /proc/"$pid"/stat 2>/dev/null; do sleep 0.05; done
    sleep 0.5
    rm -f "$out"
  done
  local l p m a
  l=$(printf '%s\n' "${loads[@]}" | median)
  p=$(printf '%s\n' "${paints[@]}" | median)
  m=$(printf '%s\n' "${mems[@]}" | median)
  a=$(printf '%s\n' "${anons[@]}" | median)
  printf '%-12s loaded %5s ms   on screen %5s ms   idle PSS %6.1f MiB   anonymous %6.1f MiB   (median of %d)\n' \
    "$name" "$l" "$p" "$(echo "$m / 1024" | bc -l)" "$(echo "$a / 1024" | bc -l)" "$runs"
  echo "$name $l $p $m $a" >>"$pages/results"
}

# The real program, copied beside a resource folder whose helper never announces a port: the
# helper start waits (up to a minute) and the splash stays, with the main window hidden and loading
# its embedded page, which is the program's idle state before the hand-over. Its home and the
# user's folders are temporary.
real=$pages/real
mkdir -p "$real/bin" "$real/share/roza-mirok/helper" "$real/home" "$real/user"
cp "$build/src/shell/roza-mirok" "$real/bin/"
printf '#!/bin/sh\nexec sleep 600\n' >"$real/share/roza-mirok/helper/mirok-helper"
chmod +x "$real/share/roza-mirok/helper/mirok-helper"
measure roza-mirok env MIROK_HOME="$real/home" HOME="$real/user" XDG_DATA_HOME="$real/user/data" \
  SHELL=/bin/sh "$real/bin/roza-mirok"
measure backend "$build/bench/startup/bench_driver"
measure minimal "$build/bench/startup/bench_minimal" "$pages"
if /usr/bin/python3 -c 'import webview' 2>/dev/null; then
  measure pywebview /usr/bin/python3 "$here/pywebview_page.py" "$pages"
fi
# Ratios of roza-mirok to each program: on-screen time and idle PSS (at most 1.00 against the
# minimal program is the aim).
awk 'NR==1 {bt=$3; bm=$4; ba=$5} NR>1 {printf "roza-mirok against %-10s on screen x%.2f  PSS x%.2f  anonymous x%.2f\n", $1, ($3=="-"||bt=="-")?0:bt/$3, bm/$4, ba/$5}' "$pages/results"

# The whole start with the development helper: the centred area shows the helper's page in the
# main window once the splash has gone, the last change from the start until idle.
dev=$pages/dev
mkdir -p "$dev/home" "$dev/user"
watch="--watch 8 --idle 10" measure handed-over env MIROK_HELPER=python MIROK_HOME="$dev/home" \
  HOME="$dev/user" XDG_DATA_HOME="$dev/user/data" SHELL=/bin/sh "$build/src/shell/roza-mirok"
echo "handed-over: exec to the helper's page on screen in the main window, beside the hand-over's floor of 2200 ms"
