#!/usr/bin/env bash
# Runs the URL parsing benchmark and Node's URL on the same inputs and prints both throughputs
# and their ratio. Usage: bench/url/run.sh [build dir] (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/url/url_bench"
[[ -x "$bench" ]] || { echo "build $bench first (cmake --build $build --target url_bench)" >&2; exit 1; }
data="$(sed -n 's/^#define MIROK_URL_TESTDATA_PATH "\(.*\)"$/\1/p' "$build/bench/url/url_bench_paths.h")"

ours="$("$bench" --benchmark_format=json --benchmark_min_time=2 2>/dev/null)"
node_out="$(node "$here/node_bench.mjs" "$data" "$here/typical_urls.txt")"

python3 - "$ours" "$node_out" <<'PY'
import json, sys
ours = {b["name"]: b["items_per_second"] for b in json.loads(sys.argv[1])["benchmarks"]}
node = {line.split()[0]: float(line.split()[1]) for line in sys.argv[2].splitlines()}
print(f"{'inputs':<12}{'ours parse':>16}{'ours parse+href':>18}{'node URL':>14}{'ratio':>8}")
for name in ("data_file", "typical"):
    parse, href, theirs = ours[f"parse_{name}"], ours[f"parse_and_href_{name}"], node[name]
    print(f"{name:<12}{parse/1e6:>13.2f} M/s{href/1e6:>15.2f} M/s{theirs/1e6:>11.2f} M/s{href/theirs:>7.2f}x")
print("ratio = ours (parse+href) / node URL (new URL().href), URLs per second")
PY
