#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test; GUI tests get an X server and a session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check
bash scripts/build.sh
build=${MIROK_BUILD_DIR:-build}
export NO_AT_BRIDGE=1
# The session bus and what it starts for the tests (the accessibility bus WebKit asks for) keep their
# files in a folder of the run's own, not in the user's; each GUI test process has its own besides.
run_home=$(mktemp -d "${TMPDIR:-/tmp}/mirok-test-run-XXXXXX")
trap 'rm -rf "$run_home"' EXIT
export XDG_CACHE_HOME=$run_home/cache XDG_CONFIG_HOME=$run_home/config XDG_DATA_HOME=$run_home/data \
  XDG_STATE_HOME=$run_home/state
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
