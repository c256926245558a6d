#!/usr/bin/env bash
# Sets the machine up, builds, and runs the shell with the development helper (helper/serve.py).
# Arguments are passed to the shell, e.g. a deep link: bash scripts/run.sh 'marrowkin://open/demo'
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${MIROK_BUILD_DIR:-build}
exe=$build/src/shell/roza-mirok
if [ ! -x "$exe" ]; then
  echo "run: $exe was not built (is src/shell in this checkout?)" >&2
  exit 1
fi

# "python" makes the shell start python3 with the checkout's helper/serve.py instead of a packaged helper.
export MIROK_HELPER=python

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: DISPLAY is not set, so Marrowkin runs on a virtual X server (xvfb-run) and no window can be seen." >&2
  echo "run: set DISPLAY (or run it in a desktop session) to see the windows; press Ctrl+C to stop." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$exe" "$@"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$exe" "$@"
fi
exec "$exe" "$@"
