#!/usr/bin/env bash
# Installs what the project needs to build, run and test on Debian 12.
# Idempotent: apt is asked only when a package is missing, npm only when the lock is not satisfied.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev clang-format-14
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libicu-dev libcurl4-openssl-dev libsodium-dev
  libarchive-dev nlohmann-json3-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the build and tests use
  python3 openssl minisign librsvg2-bin icnsutils nodejs desktop-file-utils xdg-utils
  xvfb xauth dbus dbus-x11 openbox xdotool wmctrl x11-utils imagemagick
)

bash scripts/install-packages.sh "${packages[@]}"

if ! command -v npm >/dev/null; then apt-get install -y -qq npm >/dev/null; fi

# The page font and its licence come from the pinned npm package.
if [ -f package-lock.json ]; then
  if ! npm ls --prefix . >/dev/null 2>&1; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
