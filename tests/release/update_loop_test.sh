#!/usr/bin/env bash
# The whole road of a release, as a user meets it, on an X server:
#   - a build of 0.1.4 made with a throwaway update key and an https endpoint on 127.0.0.1 is
#     installed into a prefix of its own, which registers its launcher in private XDG folders;
#   - packaging/release.sh refuses, leaving nothing behind, a secret key that does not match the key
#     the release is built with (saying so and what to do), a file that is no key and a wrong
#     password, and builds with config/app.json's key when no other is named, whatever an earlier
#     run left in the build folder;
#   - packaging/release.sh, run under umask 000 as the README says, with a key pair just made by
#     minisign -G, makes 0.2.0 from the same build folder with fixed modes, and a local HTTPS server
#     publishes it, trusted through CURL_CA_BUNDLE;
#   - neither the installed tree nor the package names the checkout, and the checkout's helper is
#     then hidden: the test runs in a mount namespace of its own, in which an empty read-only file
#     system is mounted over the checkout's helper/ folder (nothing outside the namespace sees it,
#     and it goes with the namespace);
#   - xdg-open of a marrowkin: link starts the installed program, with the development helper that
#     its tree carries;
#   - the page asks for a check, sees "ready" with 0.2.0, asks for the install;
#   - the same process then runs the 0.2.0 executable, the old tree is gone, no zombie or
#     descriptor of the old image is left, a check now finds 0.2.0 current, and xdg-open hands a
#     link to the updated program.
# The page is driven through the development helper's "page-command" file, read back from its
# events in helper.log.
#
# Usage: update_loop_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd -P)
mkdir -p "$2"
work_base=$(cd "$2" && pwd -P)

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: needs an X server (DISPLAY)"
  exit 77
fi
# The whole test runs in a mount namespace of its own, so that it can hide the checkout's helper from
# the installed program without touching the checkout.
if [ -z "${MIROK_LOOP_NAMESPACE:-}" ]; then
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: needs a mount namespace of its own (root) to hide the checkout's helper"
    exit 77
  fi
  MIROK_LOOP_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

step() { echo "--- $*"; }
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${home:-}" ] && [ -f "$home/helper.log" ]; then
    echo "helper.log:" >&2
    tail -n 40 "$home/helper.log" >&2
  fi
  [ -f "${work:-/nonexistent}/shell.out" ] && { echo "program output:" >&2; tail -n 40 "$work/shell.out" >&2; }
  exit 1
}
# Waits until the command succeeds; a generous bound only turns a fault into a failure.
eventually() {
  local what=$1
  shift
  for _ in $(seq 1 1200); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "$what"
}

# A temporary folder outside the checkout: release.sh refuses a secret key inside it.
work=$(mktemp -d "${TMPDIR:-/tmp}/mirok-release-loop-XXXXXX")
build=$work_base/build # kept between runs, so that a second run builds little
server_pid=
program_pid=
xdg_open_pids=()
cleanup() {
  local status=$?
  set +e
  if [ -n "$program_pid" ]; then kill -TERM "$program_pid" 2>/dev/null && wait_gone "$program_pid"; fi
  # A failure before the program's process was known (its helper never started, say) leaves it running
  # under xdg-open: it is found by its executable.
  for exe in /proc/[0-9]*/exe; do
    if [ "$(readlink "$exe" 2>/dev/null)" = "${prefix:-/nonexistent}/bin/roza-mirok" ]; then
      p=${exe%/exe}
      kill -TERM "${p#/proc/}" 2>/dev/null && wait_gone "${p#/proc/}"
    fi
  done
  for p in "${xdg_open_pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
  exit "$status"
}
wait_gone() { for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; kill -KILL "$1"; }
trap cleanup EXIT

# Private folders for everything the program and the desktop tools touch.
export HOME=$work/user SHELL=/bin/sh
# The system's own data folders stay readable after the private one (GLib needs its schemas there).
export XDG_DATA_HOME=$work/xdg/user XDG_CONFIG_HOME=$work/xdg/config
export XDG_DATA_DIRS=$work/xdg/system:/usr/local/share:/usr/share XDG_CONFIG_DIRS=$work/xdg/etc:/etc/xdg
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID KDE_FULL_SESSION BROWSER
mkdir -p "$HOME" "$XDG_DATA_HOME" "$work/xdg/system/icons/hicolor"
# The installed program has no built helper: it runs the development helper its tree carries.
export MIROK_HOME=$work/home
unset MIROK_HELPER
home=$MIROK_HOME
prefix=$work/opt/marrowkin

step "a throwaway update key and an HTTPS server on 127.0.0.1"
minisign -G -W -p "$work/update.pub" -s "$work/update.key" >/dev/null
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
# A key with a password, whose public key does not lie beside it.
mkdir "$work/elsewhere"
printf 'secret words\nsecret words\n' | minisign -G -p "$work/elsewhere/locked.pub" -s "$work/locked.key" >/dev/null 2>&1
pubkey=$(base64 -w0 "$work/update.pub")
# The key id of a public-key file on standard input, from its key line, as minisign writes it.
key_id() {
  python3 -c 'import base64, sys; print(base64.b64decode(sys.stdin.read().splitlines()[1])[2:10][::-1].hex().upper())'
}
update_id=$(key_id <"$work/update.pub")
other_id=$(key_id <"$work/other.pub")
locked_id=$(key_id <"$work/elsewhere/locked.pub")
config_pubkey=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["plugins"]["updater"]["pubkey"])' \
  "$source_dir/config/app.json")
config_id=$(base64 -d <<<"$config_pubkey" | key_id)
[ -n "$update_id" ] && [ -n "$other_id" ] && [ -n "$locked_id" ] && [ -n "$config_id" ] || fail "a key id does not read"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
  -out "$work/server.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
mkdir -p "$work/server"
coproc SERVER { exec python3 "$source_dir/tests/updater/support/https_server.py" "$work/server.pem" \
  "$work/server.key" "$work/server"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}" || fail "the HTTPS server did not start"
endpoint=https://127.0.0.1:$port/download/latest.json
build_args=(-DMIROK_UPDATE_PUBKEY="$pubkey" -DMIROK_UPDATE_ENDPOINT="$endpoint")

# The builds run at a low priority, so that they do not starve the tests that run beside this one.
step "build 0.1.4 and install it into $prefix"
nice -n 15 cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIROK_TESTS=OFF -DMIROK_BENCH=OFF \
  -DMIROK_FUZZ=OFF -DMIROK_RELEASE_VERSION=0.1.4 "${build_args[@]}" >/dev/null
nice -n 15 cmake --build "$build" --target roza-mirok roza-mirok-verify-release >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null
old_inode=$(stat -c %i "$prefix/bin/roza-mirok")

release() { nice -n 15 bash "$source_dir/packaging/release.sh" "$@"; }
base=https://127.0.0.1:$port/download
# A release that fails leaves its output folder as it found it: here, not there at all.
refused() {
  local what=$1 out=$2 said=$3
  [ -z "$(ls -A "$out" 2>/dev/null)" ] || fail "release.sh left files of a refused release ($what): $(ls -A "$out")"
  grep -qF -- "$said" "$out.out" || fail "release.sh did not say why it refused ($what): $(cat "$out.out")"
}

step "release.sh refuses a secret key that does not match the key the release is built with"
if release 0.2.0 "$work/other.key" "$base" --build-dir "$build" --out "$work/refused-other" -- "${build_args[@]}" \
  >"$work/refused-other.out" 2>&1; then
  fail "release.sh kept a release signed with another key"
fi
refused "another key" "$work/refused-other" "release: the secret key $work/other.key (key id $other_id) does not \
match the update public key this release is built with (key id $update_id, from the CMake option MIROK_UPDATE_PUBKEY)."
grep -qF "build with the public key of $other_id: name it with --public-key FILE" "$work/refused-other.out" ||
  fail "release.sh did not say what to do: $(cat "$work/refused-other.out")"

step "release.sh refuses a file that is no key"
printf 'not a key\n' >"$work/broken.key"
if release 0.2.0 "$work/broken.key" "$base" --build-dir "$build" --out "$work/refused-broken" -- "${build_args[@]}" \
  >"$work/refused-broken.out" 2>&1; then
  fail "release.sh signed with a file that is no key"
fi
refused "no key" "$work/refused-broken" "release: $work/broken.key is not a minisign secret key"

# The build folder's cache holds the throwaway key of the 0.1.4 build. With no key named and no public
# key beside the secret one, the release is built with config/app.json's key all the same; the locked
# key's id shows only in its signature, which is then refused.
step "release.sh builds with config/app.json's key when no other is named"
if printf 'secret words\n' | release 0.2.0 "$work/locked.key" "$base" --build-dir "$build" \
  --out "$work/refused-config" -- -DMIROK_UPDATE_ENDPOINT="$endpoint" >"$work/refused-config.out" 2>&1; then
  fail "release.sh kept a release whose signature does not match config/app.json's key"
fi
refused "config/app.json's key" "$work/refused-config" "release: the secret key $work/locked.key (key id \
$locked_id) does not match the update public key this release is built with (key id $config_id, from config/app.json)."
grep -qF "\"$config_pubkey\"" "$build/config/include/mirok/config.hpp" ||
  fail "the release was not built with config/app.json's key"

step "release.sh leaves nothing when the password is wrong"
if printf 'wrong words\n' | release 0.2.0 "$work/locked.key" "$base" --build-dir "$build" \
  --out "$work/refused-password" -- "${build_args[@]}" >"$work/refused-password.out" 2>&1; then
  fail "release.sh succeeded with a wrong password"
fi
refused "a wrong password" "$work/refused-password" "release: minisign could not sign"

step "release 0.2.0 with packaging/release.sh under umask 000, as the README says"
# The key pair lies side by side, as minisign -G made it: release.sh builds with the public key beside
# the secret one, whatever the build folder's cache holds from the run before.
(umask 000 && release 0.2.0 "$work/update.key" "$base" --notes "The loop test's release" --build-dir "$build" \
  --out "$work/dist" -- -DMIROK_UPDATE_ENDPOINT="$endpoint") >"$work/release.out" 2>&1 ||
  fail "release.sh failed: $(cat "$work/release.out")"
grep -qF "release: the update key of this release is $update_id (from $work/update.pub)" "$work/release.out" ||
  fail "release.sh did not build with the public key beside the secret one: $(cat "$work/release.out")"
package=$(cd "$work/dist" && ls roza-mirok-0.2.0-*.tar.gz)
python3 - "$work/dist/latest.json" "$package" "$port" <<'EOF' || fail "latest.json is not what the client reads"
import json, platform, sys
manifest = json.load(open(sys.argv[1]))
key = f"{platform.system().lower()}-{platform.machine()}-app"
assert manifest["version"] == "0.2.0", manifest
assert manifest["notes"] == "The loop test's release", manifest
assert manifest["pub_date"].endswith("Z") and "T" in manifest["pub_date"], manifest
assert list(manifest["platforms"]) == [key], manifest
assert manifest["platforms"][key]["url"] == f"https://127.0.0.1:{sys.argv[3]}/download/{sys.argv[2]}", manifest
EOF
python3 - "$work/dist/$package" <<'EOF' || fail "the package's entries do not have fixed modes and owners"
import stat, sys, tarfile
for entry in tarfile.open(sys.argv[1]):
    if entry.issym():
        continue
    mode = stat.S_IMODE(entry.mode)
    assert entry.isdir() or entry.isfile(), f"{entry.name} is neither a folder, a file nor a link"
    wanted = (0o755,) if entry.isdir() else (0o644, 0o755)
    assert mode in wanted and entry.uid == 0 and entry.gid == 0, f"{entry.name}: {oct(mode)} {entry.uid}/{entry.gid}"
EOF
for file in "$package" "$package.minisig" latest.json; do
  [ "$(stat -c %a "$work/dist/$file")" = 644 ] || fail "$file is not 0644 under umask 000"
done
mkdir -p "$work/unpacked"
tar -xzf "$work/dist/$package" -C "$work/unpacked"
[ "$(ls "$work/unpacked")" = marrowkin ] || fail "the package's top folder is not the tree's: $(ls "$work/unpacked")"

step "neither the installed tree nor the package names the checkout"
for tree in "$prefix" "$work/unpacked"; do
  named=$(grep -rlF -e "$source_dir" -e "$build" "$tree" || true)
  [ -z "$named" ] || fail "files of $tree name the checkout or the build folder: $named"
done
python3 - "$work/server/routes.json" "$work/dist" "$package" <<'EOF'
import json, sys
routes = {"/download/latest.json": {"status": 200, "body_file": f"{sys.argv[2]}/latest.json"},
          f"/download/{sys.argv[3]}": {"status": 200, "body_file": f"{sys.argv[2]}/{sys.argv[3]}"}}
json.dump(routes, open(sys.argv[1], "w"))
EOF
export CURL_CA_BUNDLE=$work/server.pem

# A page event of the kind $1 whose line in helper.log holds the text $2 (helper.log is started anew by
# each start of the program).
page_says() { grep -F "helper: page {\"kind\": \"$1" "$home/helper.log" 2>/dev/null | grep -qF "$2"; }
helper_pid() { sed -n 's/^helper: pid \([0-9]*\)$/\1/p' "$home/helper.log" 2>/dev/null | head -n 1; }
page_loaded() { grep -q '^helper: page {"kind": "loaded", "detail": null, "href": "http://127.0.0.1:[0-9]*/"}' \
  "$home/helper.log" 2>/dev/null; }
command_page() {
  printf '%s' "$1" >"$home/page-command.new"
  mv "$home/page-command.new" "$home/page-command"
}

step "the checkout's helper is hidden from the installed program"
mount -t tmpfs -o ro,size=4k mirok-hidden "$source_dir/helper"
[ ! -e "$source_dir/helper/serve.py" ] || fail "the checkout's helper is still in sight"
# The helper that runs is the copy in the resource folder of the tree that runs.
runs_carried_helper() {
  local args
  mapfile -d '' args <"/proc/$1/cmdline"
  [ "${args[1]:-}" = "$prefix/share/roza-mirok/helper/serve.py" ] ||
    fail "the helper $1 is not the tree's copy: ${args[*]}"
}

step "xdg-open of a marrowkin: link starts the installed program"
launcher=$(xdg-mime query default x-scheme-handler/marrowkin)
[ -n "$launcher" ] || fail "no launcher is registered for marrowkin: links"
xdg-open 'marrowkin://open/first' >"$work/shell.out" 2>&1 &
xdg_open_pids+=($!)
eventually "the helper's page did not load" page_loaded
first_helper=$(helper_pid)
runs_carried_helper "$first_helper"
program_pid=$(awk '{print $4}' "/proc/$first_helper/stat")
[ "$(readlink "/proc/$program_pid/exe")" = "$prefix/bin/roza-mirok" ] ||
  fail "the helper's parent is not the installed program: $(readlink "/proc/$program_pid/exe")"
eventually "the link did not reach the page" page_says 'mirok-link' '"detail": "open/first#"'

step "the desktop matches the program's windows to its launcher"
window=$(xdotool search --onlyvisible --name '^Marrowkin$' | head -n 1)
[ -n "$window" ] || fail "no visible Marrowkin window"
app_id=$(xprop -id "$window" _GTK_APPLICATION_ID | sed -n 's/.* = "\(.*\)"$/\1/p')
wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*", "\(.*\)"$/\1/p')
[ "$launcher" = "$app_id.desktop" ] || fail "the launcher $launcher is not named after the application id $app_id"
grep -qxF "StartupWMClass=$wm_class" "$work/xdg/system/applications/$launcher" "$XDG_DATA_HOME/applications/$launcher" \
  2>/dev/null || fail "the registered launcher does not declare the window class $wm_class"

step "the page asks for a check and sees 0.2.0 ready"
command_page 'mirok-desktop://check-update'
eventually "the page did not see 0.2.0 ready" page_says 'mirok-update' '"state": "ready", "version": "0.2.0"'
grep -qxF "update: 0.2.0 downloaded, waiting for a restart" "$work/shell.out" ||
  fail "the program did not say that it downloaded 0.2.0"

# What the old image holds, to tell later whether any of it reached the new one.
old_objects=$(for fd in /proc/"$program_pid"/fd/*; do readlink "$fd"; done | grep -E '^(pipe|socket):' | sort -u)

step "the page asks for the install"
command_page 'mirok-desktop://install-update'
new_helper_started() {
  local p
  p=$(helper_pid)
  [ -n "$p" ] && [ "$p" != "$first_helper" ]
}
eventually "no new helper started after the install" new_helper_started
eventually "the updated program's page did not load" page_loaded
second_helper=$(helper_pid)
[ "$(awk '{print $4}' "/proc/$second_helper/stat")" = "$program_pid" ] ||
  fail "the new helper's parent is not the same process $program_pid"
runs_carried_helper "$second_helper"

step "the same process runs the 0.2.0 executable, and the old tree is gone"
[ "$(readlink "/proc/$program_pid/exe")" = "$prefix/bin/roza-mirok" ] ||
  fail "process $program_pid runs $(readlink "/proc/$program_pid/exe")"
[ "$(stat -L -c %i "/proc/$program_pid/exe")" = "$(stat -c %i "$prefix/bin/roza-mirok")" ] ||
  fail "process $program_pid does not run the installed file"
cmp -s "$prefix/bin/roza-mirok" "$work/unpacked/marrowkin/bin/roza-mirok" || fail "the installed program is not 0.2.0's"
[ "$(stat -c %i "$prefix/bin/roza-mirok")" != "$old_inode" ] || fail "the old executable is still in place"
[ "$(ls -A "$work/opt")" = marrowkin ] || fail "something was left beside the tree: $(ls -A "$work/opt")"
writable=$(find "$prefix" ! -type l -perm /022)
[ -z "$writable" ] || fail "entries of the updated tree are writable by group or others: $writable"
old_maps=$(grep -F "$prefix/" "/proc/$program_pid/maps" | grep -F '(deleted)' || true)
[ -z "$old_maps" ] || fail "the process still maps files of the old tree: $old_maps"

step "no zombie and no descriptor of the old image is left"
no_zombie_children() {
  for child in $(cat /proc/"$program_pid"/task/*/children 2>/dev/null); do
    [ "$(sed 's/.*) //' "/proc/$child/stat" 2>/dev/null | cut -d' ' -f1)" = Z ] && return 1
  done
  return 0
}
eventually "a child of the program is left a zombie" no_zombie_children
old_helper_gone() { ! kill -0 "$first_helper" 2>/dev/null; }
eventually "the old helper $first_helper is still there" old_helper_gone
for fd in /proc/"$program_pid"/fd/*; do
  n=${fd##*/}
  [ "$n" -le 2 ] && continue
  target=$(readlink "$fd" 2>/dev/null) || continue
  case $target in "$prefix/"*'(deleted)') fail "descriptor $n names a file of the old tree: $target" ;; esac
  if grep -qxF "$target" <<<"$old_objects"; then fail "descriptor $n ($target) came from the old image"; fi
done

step "a check now finds the running 0.2.0 current"
command_page 'mirok-desktop://check-update'
eventually "the page did not see the update state current" page_says 'mirok-update' '"state": "current"'

step "xdg-open hands a link to the updated program"
xdg-open 'marrowkin://open/second' >>"$work/shell.out" 2>&1 || fail "xdg-open failed to hand over the link"
eventually "the link did not reach the updated page" page_says 'mirok-link' '"detail": "open/second#"'

kill -TERM "$program_pid"
wait_gone "$program_pid"
program_pid=
echo "update loop ok"
