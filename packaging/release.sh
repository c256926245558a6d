#!/usr/bin/env bash
# Makes a signed release: builds the program as VERSION, installs it into a staging tree, packs the
# tree as the update package, signs it with minisign, writes latest.json and checks the result with
# the program's own update code before it reports success.
#
# Usage: packaging/release.sh VERSION SECRET_KEY BASE_ADDRESS [options] [-- CMAKE_ARGUMENTS...]
#   VERSION        the release's semantic version, e.g. 0.2.0
#   SECRET_KEY     the minisign secret key file; it must lie outside this repository
#   BASE_ADDRESS   the https address the package will be published under; latest.json names
#                  BASE_ADDRESS/roza-mirok-VERSION-{system}-{arch}.tar.gz
# Options:
#   --notes TEXT       release notes for latest.json (default: "Marrowkin VERSION")
#   --build-dir DIR    the build folder (default: build-release), reused when it exists
#   --out DIR          where the package, its signature and latest.json go (default: BUILD_DIR/release)
#   --prefix DIR       the install prefix the release is made for (default: /opt/marrowkin)
# CMake arguments after "--" go to the configuration, e.g. -DMIROK_UPDATE_ENDPOINT=... for a staging
# server.
set -euo pipefail

fail() {
  echo "release: $*" >&2
  exit 1
}

[ $# -ge 3 ] || fail "usage: packaging/release.sh VERSION SECRET_KEY BASE_ADDRESS [--notes TEXT] [--build-dir DIR] [--out DIR] [--prefix DIR] [-- CMAKE_ARGUMENTS...]"
version=$1
secret_key=$2
base=${3%/}
shift 3
repo=$(cd "$(dirname "$0")/.." && pwd -P)
notes="Marrowkin $version"
build=$repo/build-release
out=
prefix=/opt/marrowkin
cmake_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --notes) notes=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --prefix) prefix=${2%/}; shift 2 ;;
    --) shift; cmake_args=("$@"); break ;;
    *) fail "unknown option $1" ;;
  esac
done
out=${out:-$build/release}

[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]] || fail "$version is not a semantic version"
[[ $base == https://* ]] || fail "the base address must be an https address: $base"
[[ $prefix == /* && $prefix != / ]] || fail "the prefix must be an absolute folder of its own: $prefix"
[ -f "$secret_key" ] || fail "no secret key at $secret_key"
key_path=$(realpath "$secret_key")
case $key_path/ in
  "$repo"/*) fail "the secret key $key_path lies inside the repository; keep it outside" ;;
esac
command -v minisign >/dev/null || fail "minisign is not installed (scripts/setup.sh installs it)"

system=$(uname -s | tr '[:upper:]' '[:lower:]')
arch=$(uname -m)
name=roza-mirok-$version-$system-$arch.tar.gz

echo "release: building $version in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIROK_RELEASE_VERSION="$version" \
  -DMIROK_TESTS=OFF -DMIROK_BENCH=OFF -DMIROK_FUZZ=OFF "${cmake_args[@]}" >/dev/null
cmake --build "$build" --target roza-mirok roza-mirok-verify-release >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "release: installing into a staging tree for $prefix"
DESTDIR=$work/stage cmake --install "$build" --prefix "$prefix" >/dev/null
tree=$work/stage$prefix
[ -x "$tree/bin/roza-mirok" ] || fail "the staging tree lacks bin/roza-mirok"

# One top-level folder laid out like the installed tree, with neutral owners and times.
mkdir -p "$out"
rm -f "$out/$name" "$out/$name.minisig" "$out/latest.json"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@"${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -czf "$out/$name" -C "$(dirname "$tree")" "$(basename "$tree")"

echo "release: signing $name"
printf -v comment 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$name" "$version"
minisign -S -s "$key_path" -m "$out/$name" -x "$out/$name.minisig" -t "$comment" >/dev/null

NOTES=$notes VERSION=$version URL=$base/$name KEY=$system-$arch-app SIGNATURE_FILE=$out/$name.minisig \
  python3 - "$out/latest.json" <<'EOF'
import base64, datetime, json, os, sys
with open(os.environ["SIGNATURE_FILE"], "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"],
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {os.environ["KEY"]: {"url": os.environ["URL"], "signature": signature}},
}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
EOF

# Nothing that does not verify with the key the program was built with is left to be published.
if ! "$build/packaging/roza-mirok-verify-release" "$out/latest.json" "$out/$name"; then
  rm -f "$out/$name" "$out/$name.minisig" "$out/latest.json"
  fail "the release does not verify; nothing was kept"
fi
echo "release: publish $out/$name and $out/latest.json (latest.json last) under $base/"
