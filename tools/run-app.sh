#!/usr/bin/env bash
# Installs what Kelvaro needs, builds the application alone (the window with
# its page and the headless host, none of the tests) and starts it: the
# window on the display there is, under xvfb-run without one, or the
# headless host where the window cannot be built. An existing build/ keeps
# its build type. Arguments go to the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --app
window=false
grep -q '^WEBKIT_FOUND:INTERNAL=1$' build/CMakeCache.txt && [ -x build/kelvaro ] && window=true
if $window && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec build/kelvaro "$@"
elif $window; then
  exec xvfb-run -a build/kelvaro "$@"
else
  exec build/kelvaro-headless "$@"
fi
