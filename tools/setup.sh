#!/usr/bin/env bash
# Installs what Kelvaro needs on Debian 12 (run as root) and builds it into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ] && [ -z "${KELVARO_SKIP_APT:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  xargs -a debian-packages.txt apt-get install -y -qq --no-install-recommends >/dev/null
  # Node 20 with npm 11 is expected; Debian's own Node is older, so it is the fallback only.
  command -v node >/dev/null || apt-get install -y -qq nodejs npm >/dev/null
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARO_WERROR="${KELVARO_WERROR:-OFF}" >/dev/null
cmake --build build -j "$(nproc)"
