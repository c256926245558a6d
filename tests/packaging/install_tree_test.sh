#!/usr/bin/env bash
# Usage: install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -d "$prefix/share/roza-mirok" ] || fail "the resource folder share/roza-mirok is missing"
[ -x "$prefix/bin/roza-mirok" ] || fail "bin/roza-mirok is missing or not executable"

desktop=$prefix/share/applications/roza-mirok.desktop
[ -f "$desktop" ] || fail "the desktop file is missing"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
for line in 'Name=Marrowkin' 'Exec=roza-mirok %u' 'Icon=roza-mirok' \
            'MimeType=x-scheme-handler/marrowkin;x-scheme-handler/zadaridad;'; do
  grep -qxF "$line" "$desktop" || fail "the desktop file lacks the line: $line"
done

# Each themed icon is a PNG of the size its folder names (the width and height are in the IHDR chunk).
for size in 32 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/roza-mirok.png
  [ -f "$png" ] || fail "$png is missing"
  read -r magic w h < <(od -An -tx1 -j0 -N8 "$png" | tr -d ' \n'; echo -n ' '; \
                        od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4, $7*256+$8}')
  [ "$magic" = 89504e470d0a1a0a ] || fail "$png is not a PNG"
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "$png is ${w}x${h}, expected ${size}x${size}"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/roza-mirok.svg" || fail "the scalable icon is missing"
grep -q "SIL Open Font License" "$prefix/share/doc/roza-mirok/geist-LICENSE.txt" || fail "the font licence is not installed"
echo "install tree ok"
