#!/usr/bin/env bash
# Installs, builds and runs every test; ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
KELVARO_WERROR=ON bash tools/setup.sh
cd build
exec ctest --output-on-failure -j "$(nproc)" --timeout 600
