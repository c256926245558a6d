#!/usr/bin/env bash
# Measures the peak memory of downloading and verifying a 256 MiB package from a loopback HTTPS server.
# Usage: bench/updater/download_peak.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((256 << 20)) /dev/urandom > "$work/package.tar.gz"
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/package.tar.gz" -x "$work/package.minisig" \
  -t "timestamp:1	file:package.tar.gz	version:0.2.0" >/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
printf '{"/package.tar.gz": {"status": 200, "body_file": "%s"}}' "$work/package.tar.gz" > "$work/routes.json"

coproc server { exec python3 "$root/tests/updater/support/https_server.py" "$work/cert.pem" "$work/key.pem" "$work"; }
server_pid=$server_PID
read -r port <&"${server[0]}"

/usr/bin/time -v "$build/bench/updater/bench_updater_download" "https://127.0.0.1:$port/package.tar.gz" \
  "$work/cert.pem" "$(base64 -w0 "$work/key.pub")" "$(base64 -w0 "$work/package.minisig")" 0.2.0 \
  2> "$work/time.txt"
grep -E "Maximum resident set size|Elapsed" "$work/time.txt"
