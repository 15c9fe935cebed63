#!/usr/bin/env bash
# Installs, builds and runs every test; ends with ctest's summary.
#   KELVARO_JOBS=N  parallel build and test jobs (default: the processors there are)
set -euo pipefail
cd "$(dirname "$0")/.."
# The Node that set-up installs goes to /usr/local/bin, before Debian's own.
export PATH="/usr/local/bin:$PATH"
# Tests name files in UTF-8; a bare environment has the C locale.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8*) ;;
  *) export LANG=C.UTF-8 LC_ALL=C.UTF-8 ;;
esac
KELVARO_WERROR=ON bash tools/setup.sh
# Node's own builds trust only the certificates they carry; npm ci in the
# page tests' set-up is told to trust the system's too (installed by now).
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
cd build
exec ctest --output-on-failure -j "${KELVARO_JOBS:-$(nproc)}" --timeout 600
