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
#   --notes TEXT         release notes for latest.json (default: "Marrowkin VERSION")
#   --build-dir DIR      the build folder (default: build-release), reused when it exists
#   --out DIR            where the package, its signature and latest.json go (default: BUILD_DIR/release)
#   --prefix DIR         the install prefix the release is made for (default: /opt/marrowkin)
#   --public-key FILE    the minisign public key the release is built with, which checks the updates
#                        after it; without it, the .pub file beside SECRET_KEY (minisign -G makes the two
#                        together), else the key in config/app.json
# CMake arguments after "--" go to the configuration, e.g. -DMIROK_UPDATE_ENDPOINT=... for a staging
# server. Every MIROK_ setting that this run does not name takes its default: nothing is kept from an
# earlier configuration of the build folder.
#
# The output folder receives the package, its signature and latest.json only once all of it has been
# made and verified; a run that fails leaves it as it was.
set -euo pipefail
# What this script writes is readable by all and writable by its owner alone, whatever the caller's mask.
umask 022

fail() {
  echo "release: $*" >&2
  exit 1
}

[ $# -ge 3 ] || fail "usage: packaging/release.sh VERSION SECRET_KEY BASE_ADDRESS [--notes TEXT] [--build-dir DIR] [--out DIR] [--prefix DIR] [--public-key FILE] [-- CMAKE_ARGUMENTS...]"
version=$1
secret_key=$2
base=${3%/}
shift 3
repo=$(cd "$(dirname "$0")/.." && pwd -P)
notes="Marrowkin $version"
build=$repo/build-release
out=
prefix=/opt/marrowkin
public_key_file=
cmake_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --notes) notes=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --prefix) prefix=${2%/}; shift 2 ;;
    --public-key) public_key_file=$2; shift 2 ;;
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

# The key id of a minisign key or signature, written as minisign writes it. KIND is "pubkey" (the base64
# of a public-key file, as the configuration keeps it), "secret" (a secret-key file; prints nothing when
# the key is encrypted, which hides its id too) or "signature" (a signature file). Fails on anything
# else.
key_id() {
  python3 - "$1" "$2" <<'EOF'
import base64, sys
kind, value = sys.argv[1:3]
try:
    text = base64.b64decode(value, validate=True) if kind == "pubkey" else open(value, "rb").read()
    data = base64.b64decode(text.decode().splitlines()[1], validate=True)
except (OSError, ValueError, IndexError):
    sys.exit(1)
if kind == "pubkey" and len(data) == 42 and data[:2] == b"Ed":
    key_id = data[2:10]
elif kind == "signature" and len(data) == 74 and data[:2] in (b"Ed", b"ED"):
    key_id = data[2:10]
elif kind == "secret" and len(data) == 158 and data[:2] == b"Ed" and data[2:4] in (b"\0\0", b"Sc"):
    if data[2:4] == b"Sc":
        sys.exit(0)
    key_id = data[54:62]
else:
    sys.exit(1)
print(key_id[::-1].hex().upper())
EOF
}

# The update public key compiled into the release, always named explicitly to the build: a key left in
# the build folder's cache by an earlier run must never be taken silently.
config_pubkey=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["plugins"]["updater"]["pubkey"])' \
  "$repo/config/app.json")
beside=${key_path%.key}.pub
# A key given to CMake after "--" is taken out of its arguments and named to the build like any other;
# an empty one stands for config/app.json's.
option_pubkey=
other_args=()
for arg in "${cmake_args[@]}"; do
  case $arg in
    -DMIROK_UPDATE_PUBKEY=* | -DMIROK_UPDATE_PUBKEY:STRING=*) option_pubkey=${arg#*=} ;;
    *) other_args+=("$arg") ;;
  esac
done
cmake_args=("${other_args[@]}")
if [ -n "$public_key_file" ]; then
  [ -f "$public_key_file" ] || fail "no public key at $public_key_file"
  pubkey=$(base64 -w0 "$public_key_file")
  pubkey_source=$(realpath "$public_key_file")
  [ -z "$option_pubkey" ] || [ "$option_pubkey" = "$pubkey" ] ||
    fail "--public-key and -DMIROK_UPDATE_PUBKEY name two different keys; name one"
elif [ -n "$option_pubkey" ]; then
  pubkey=$option_pubkey
  pubkey_source="the CMake option MIROK_UPDATE_PUBKEY"
elif [ -f "$beside" ]; then
  pubkey=$(base64 -w0 "$beside")
  pubkey_source=$beside
else
  pubkey=$config_pubkey
  pubkey_source=config/app.json
fi
pubkey_id=$(key_id pubkey "$pubkey") || fail "the update public key from $pubkey_source is not a minisign public key"
config_id=$(key_id pubkey "$config_pubkey") || fail "config/app.json holds no minisign public key"
secret_id=$(key_id secret "$key_path") || fail "$key_path is not a minisign secret key"

# Says that the secret key cannot sign for the release, and what to do; SIGNED_BY is its key id.
key_mismatch() {
  fail "the secret key $key_path (key id $1) does not match the update public key this release is built" \
    "with (key id $pubkey_id, from $pubkey_source). Installed programs check an update against the key they" \
    "were built with, so they would refuse this release. Sign with the secret key of $pubkey_id, or build" \
    "with the public key of $1: name it with --public-key FILE (without that option the release is built" \
    "with $beside when it exists, else with config/app.json's key)."
}
# An encrypted secret key shows its id only once it is used, when the signature names it.
[ -z "$secret_id" ] || [ "$secret_id" = "$pubkey_id" ] || key_mismatch "$secret_id"
echo "release: the update key of this release is $pubkey_id (from $pubkey_source)"
if [ "$pubkey_id" != "$config_id" ]; then
  echo "release: note: config/app.json holds another update key ($config_id); programs built from it" \
    "refuse updates signed with $pubkey_id" >&2
fi

system=$(uname -s | tr '[:upper:]' '[:lower:]')
arch=$(uname -m)
name=roza-mirok-$version-$system-$arch.tar.gz

echo "release: building $version in $build"
cmake -S "$repo" -B "$build" -G Ninja -U 'MIROK_*' -DCMAKE_BUILD_TYPE=Release -DMIROK_RELEASE_VERSION="$version" \
  -DMIROK_TESTS=OFF -DMIROK_BENCH=OFF -DMIROK_FUZZ=OFF -DMIROK_UPDATE_PUBKEY="$pubkey" "${cmake_args[@]}" \
  </dev/null >/dev/null
cmake --build "$build" --target roza-mirok roza-mirok-verify-release </dev/null >/dev/null

work=$(mktemp -d)
partial=
cleanup() {
  rm -rf "$work"
  [ -z "$partial" ] || rm -f "$partial"
}
trap cleanup EXIT
echo "release: installing into a staging tree for $prefix"
DESTDIR=$work/stage cmake --install "$build" --prefix "$prefix" </dev/null >/dev/null
tree=$work/stage$prefix
[ -x "$tree/bin/roza-mirok" ] || fail "the staging tree lacks bin/roza-mirok"

# One top-level folder laid out like the installed tree, with neutral owners and times and fixed modes:
# folders and executables 0755, other files 0644, whatever modes the staging tree was given, and no
# set-id or sticky bit.
mkdir "$work/release"
tar --sort=name --owner=0 --group=0 --numeric-owner --mode='u=rwX,go=rX,a-st' \
  --mtime=@"${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -czf "$work/release/$name" -C "$(dirname "$tree")" "$(basename "$tree")" </dev/null

echo "release: signing $name"
printf -v comment 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$name" "$version"
minisign -S -s "$key_path" -m "$work/release/$name" -x "$work/release/$name.minisig" -t "$comment" >/dev/null ||
  fail "minisign could not sign $name with $key_path; nothing was kept"
signed_id=$(key_id signature "$work/release/$name.minisig") || fail "minisign wrote no signature; nothing was kept"
[ "$signed_id" = "$pubkey_id" ] || key_mismatch "$signed_id"

NOTES=$notes VERSION=$version URL=$base/$name KEY=$system-$arch-app SIGNATURE_FILE=$work/release/$name.minisig \
  python3 - "$work/release/latest.json" <<'EOF'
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
"$build/packaging/roza-mirok-verify-release" "$work/release/latest.json" "$work/release/$name" ||
  fail "the release does not verify; nothing was kept"

# Each file reaches the output folder under a temporary name and is then renamed into place, latest.json
# last, so that the folder never holds a part of a file or a manifest without its package.
mkdir -p "$out"
for file in "$name" "$name.minisig" latest.json; do
  partial=$out/.$file.partial
  cp "$work/release/$file" "$partial"
  mv -f "$partial" "$out/$file"
  partial=
done
echo "release: publish $out/$name and $out/latest.json (latest.json last) under $base/"
