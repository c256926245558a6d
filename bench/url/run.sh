#!/usr/bin/env bash
# Runs the URL parsing benchmark and Node's URL on the same inputs and prints both throughputs
# and their ratio. Usage: bench/url/run.sh [build dir] (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/url/url_bench"
[[ -x "$bench" ]] || { echo "build $bench first (cmake --build $build --target url_bench)" >&2; exit 1; }
# Node measures the same file as url_bench.
data="$root/tests/url/data/urltestdata.json"

ours="$("$bench" --benchmark_format=json --benchmark_min_time=1 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null)"
node_out="$(node "$here/node_bench.mjs" "$data" "$here/typical_urls.txt")"

python3 - "$ours" "$node_out" <<'PY'
import json, sys
ours = {}
for b in json.loads(sys.argv[1])["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["name"].removesuffix("_median").removesuffix("/real_time")
    wall = b["items_per_second"]  # the benchmarks measure wall-clock time
    ours[name] = (wall, wall * b["real_time"] / b["cpu_time"])
node = {}
for line in sys.argv[2].splitlines():
    name, wall, cpu, _ = line.split()
    node[name] = (float(wall), float(cpu))
print("URLs per second (millions), medians of 5 runs; ratio = ours parse+href / Node new URL(...).href")
print(f"{'inputs':<11}{'clock':<6}{'ours parse':>12}{'ours +href':>12}{'node URL':>10}{'ratio':>8}")
for name in ("data_file", "typical"):
    for i, clock in enumerate(("wall", "cpu")):
        parse, href, theirs = ours[f"parse_{name}"][i], ours[f"parse_and_href_{name}"][i], node[name][i]
        print(f"{name:<11}{clock:<6}{parse/1e6:>12.2f}{href/1e6:>12.2f}{theirs/1e6:>10.2f}{href/theirs:>7.2f}x")
PY
