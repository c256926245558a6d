#!/usr/bin/env bash
# Usage: install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)

fail() { echo "FAIL: $*" >&2; exit 1; }

# Registration with the desktop goes to private XDG folders: the system's for root, the user's otherwise.
xdg=$root/xdg
trap 'rm -rf "$root"' EXIT
mkdir -p "$xdg/system/icons/hicolor" "$xdg/user"
export XDG_DATA_DIRS=$xdg/system XDG_DATA_HOME=$xdg/user XDG_CONFIG_HOME=$xdg/config HOME=$xdg
prefix=$root/opt/marrowkin
# Under the loosest umask, which must not reach the modes of anything installed.
(umask 000 && cmake --install "$build" --prefix "$prefix" >/dev/null)

[ -d "$prefix/share/roza-mirok" ] || fail "the resource folder share/roza-mirok is missing"
[ -x "$prefix/bin/roza-mirok" ] || fail "bin/roza-mirok is missing or not executable"
# Built without a helper of its own, the tree carries the development helper, a copy rather than a link.
helper=$prefix/share/roza-mirok/helper/serve.py
[ -f "$helper" ] && [ ! -L "$helper" ] || fail "the resource folder lacks its copy of helper/serve.py"
cmp -s "$helper" "$(dirname "$0")/../../helper/serve.py" || fail "helper/serve.py is not the checkout's"
# The web-process extension WebKit loads; the folder holds nothing else, as WebKit loads every module in it.
extensions=$(find "$prefix/lib/roza-mirok" -mindepth 1 2>/dev/null)
[ "$extensions" = "$prefix/lib/roza-mirok/libmirok-web-extension.so" ] ||
  fail "lib/roza-mirok should hold the web-process extension alone, holds: ${extensions:-nothing}"
nm -D --defined-only "$prefix/lib/roza-mirok/libmirok-web-extension.so" | grep -q ' webkit_web_extension_initialize$' ||
  fail "the web-process extension does not export its entry point"

# The launcher is named after the application id and names the installed executable by its path.
id=$(sed -n 's/^ *"identifier": *"\([^"]*\)".*/\1/p' "$(dirname "$0")/../../config/app.json")
desktop=$prefix/share/applications/$id.desktop
[ -f "$desktop" ] || fail "the desktop file $id.desktop is missing"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
for line in 'Name=Marrowkin' "Exec=$prefix/bin/roza-mirok %u" 'Icon=roza-mirok' 'StartupWMClass=Roza-mirok' \
            'MimeType=x-scheme-handler/marrowkin;x-scheme-handler/zadaridad;'; do
  grep -qxF "$line" "$desktop" || fail "the desktop file lacks the line: $line"
done

# Installing registered the launcher and the icons where the desktop looks.
[ "$(id -u)" = 0 ] && data=$XDG_DATA_DIRS || data=$XDG_DATA_HOME
grep -qxF "Exec=$prefix/bin/roza-mirok %u" "$data/applications/$id.desktop" ||
  fail "the launcher is not registered in $data/applications"
[ "$(xdg-mime query default x-scheme-handler/marrowkin)" = "$id.desktop" ] ||
  fail "marrowkin: links are not handed to $id.desktop"
for size in 32 128 256; do
  [ -f "$data/icons/hicolor/${size}x${size}/apps/roza-mirok.png" ] || fail "the ${size}x${size} icon is not registered"
done

# A staging install (DESTDIR) registers nothing and still names the final path.
rm -rf "$data/applications" "$data/icons/hicolor/"*
DESTDIR=$xdg/stage cmake --install "$build" --prefix /opt/marrowkin >/dev/null
grep -qxF "Exec=/opt/marrowkin/bin/roza-mirok %u" "$xdg/stage/opt/marrowkin/share/applications/$id.desktop" ||
  fail "the staged launcher does not name /opt/marrowkin/bin/roza-mirok"
[ ! -e "$data/applications" ] || fail "a staging install registered the launcher"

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
# The record of installed entries lists every file and link of the tree, and nothing else; the folder
# is the install's own when the install made it, also after a second install, and not when it
# existed before.
record=$prefix/share/roza-mirok/install-record
[ -f "$record" ] || fail "the record of installed entries is missing"
version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$(dirname "$0")/../../config/app.json")
[ "$(sed -n 1,2p "$record")" = "$(printf 'version %s\nfolder own' "$version")" ] ||
  fail "the record does not begin with the version and the folder: $(sed -n 1,2p "$record")"
diff <(sed -n 's/^entry //p' "$record") <(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort) ||
  fail "the record does not list exactly the tree's files and links"
[ -z "$(find "$prefix" -perm /022 ! -type l)" ] || fail "an installed entry is writable by group or others"
cmake --install "$build" --prefix "$prefix" >/dev/null
grep -qxF "folder own" "$record" || fail "a second install no longer calls the folder its own"
shared=$root/usr/local
mkdir -p "$shared/games"
cmake --install "$build" --prefix "$shared" 2>"$root/warnings" >/dev/null
grep -qxF "folder shared" "$shared/share/roza-mirok/install-record" || fail "a folder that existed before is called the install's own"
tr -s " \n" "  " <"$root/warnings" | grep -q "existed before this install, so updates will not replace it" ||
  fail "installing into a folder that existed before does not warn"
echo "install tree ok"
