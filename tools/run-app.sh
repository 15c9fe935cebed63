#!/usr/bin/env bash
# Installs, builds and starts Kelvaro.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
if [ -x build/kelvaro ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec build/kelvaro
elif [ -x build/kelvaro ]; then
  exec xvfb-run -a build/kelvaro
else
  exec build/kelvaro-headless
fi
