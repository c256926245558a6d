#!/usr/bin/env bash
# Measures the peak memory of the update client against a loopback HTTPS server: a valid 256 MiB
# package downloaded and verified, and what an update host without the signing key can send: a 1 GiB
# manifest and a 2 GiB package, each once with its Content-Length and once without one (the body then
# ends only when the connection closes).
# Usage: bench/updater/download_peak.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
driver=$build/bench/updater/bench_updater_download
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
gib=$((1 << 30))
cat > "$work/routes.json" <<EOF
{"/package.tar.gz": {"status": 200, "body_file": "$work/package.tar.gz"},
 "/1g/latest.json": {"status": 200, "body_size": $gib},
 "/1g-unannounced/latest.json": {"status": 200, "body_size": $gib, "length": "none"},
 "/2g.tar.gz": {"status": 200, "body_size": $((2 * gib))},
 "/2g-unannounced.tar.gz": {"status": 200, "body_size": $((2 * gib)), "length": "none"}}
EOF

coproc server { exec python3 "$root/tests/updater/support/https_server.py" "$work/cert.pem" "$work/key.pem" "$work"; }
server_pid=$server_PID
read -r port <&"${server[0]}"
base=https://127.0.0.1:$port
pubkey=$(base64 -w0 "$work/key.pub")
signature=$(base64 -w0 "$work/package.minisig")

measure() {
  local what=$1
  shift
  echo "== $what"
  /usr/bin/time -v "$driver" "$@" 2> "$work/time.txt"
  grep -E "Maximum resident set size|Elapsed" "$work/time.txt"
}
measure "valid 256 MiB package" download "$base/package.tar.gz" "$work/cert.pem" "$pubkey" "$signature" 0.2.0
measure "1 GiB manifest with its length" check "$base/1g/latest.json" "$work/cert.pem"
measure "1 GiB manifest without a length" check "$base/1g-unannounced/latest.json" "$work/cert.pem"
measure "2 GiB package with its length" download "$base/2g.tar.gz" "$work/cert.pem" "$pubkey" "$signature" 0.2.0
measure "2 GiB package without a length" download "$base/2g-unannounced.tar.gz" "$work/cert.pem" "$pubkey" \
  "$signature" 0.2.0
