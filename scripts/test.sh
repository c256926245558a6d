#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test; GUI tests get an X server and a session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check
bash scripts/build.sh
build=${MIROK_BUILD_DIR:-build}
source scripts/test-session.sh
in_test_session ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
