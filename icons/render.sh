#!/usr/bin/env bash
# Renders the committed icon files from logo.svg; run it after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert -w 32 -h 32 logo.svg -o 32x32.png
rsvg-convert -w 128 -h 128 logo.svg -o 128x128.png
rsvg-convert -w 256 -h 256 logo.svg -o 128x128@2x.png
png2icns icon.icns 32x32.png 128x128.png 128x128@2x.png >/dev/null
