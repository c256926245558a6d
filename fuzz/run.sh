#!/usr/bin/env bash
# Builds every fuzz target and runs each in turn for SECONDS (default 60).
#   fuzz/run.sh [SECONDS [TARGET...]]     e.g. fuzz/run.sh 600, or fuzz/run.sh 600 package url
# Targets are the folders of fuzz/ that hold a corpus/ of seeds; the executable of fuzz/<name>/ is
# fuzz_<name>. Each run starts from the seeds in the repository and from the working corpus it grew
# before, kept in $MIROK_FUZZ_BUILD_DIR/corpus/<name> (build-fuzz/ by default), and uses
# fuzz/<name>/<name>.dict when there is one. Logs go to <build>/logs/<name>.log, inputs that fail to
# <build>/artifacts/<name>/. The script ends with status 1 when any target found a fault.
# MIROK_FUZZ_JOBS sets the build's parallel jobs (4 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${MIROK_FUZZ_BUILD_DIR:-build-fuzz}

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/*/corpus; do
    targets+=("$(basename "$(dirname "$dir")")")
  done
fi

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIROK_FUZZ=ON -DMIROK_TESTS=OFF -DMIROK_BENCH=OFF
fi
# Several runs of this script may share the build folder; one builds at a time.
flock "$build/.build-lock" cmake --build "$build" -j "${MIROK_FUZZ_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

failed=()
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ -f "fuzz/$name/$name.dict" ]; then
    options+=(-dict="fuzz/$name/$name.dict")
  fi
  echo "== $name: ${seconds}s, log in $log"
  if "$build/fuzz/fuzz_$name" "${options[@]}" "$corpus" "fuzz/$name/corpus" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$name")
  fi
  # The last status line: executions, coverage (cov), features (ft) and corpus size.
  summary=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  echo "   $status: $runs executions; $summary"
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "faults found by: ${failed[*]} (inputs in $build/artifacts/)"
  exit 1
fi
