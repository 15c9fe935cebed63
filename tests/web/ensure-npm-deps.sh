#!/usr/bin/env bash
# Installs a folder's Node packages from its package-lock.json, once: again
# only when the lock file or package.json changed since the last install.
set -euo pipefail
dir="$1"
cd "$dir"
stamp=node_modules/.package-lock.json
if [ -f "$stamp" ] && [ "$stamp" -nt package-lock.json ] && [ "$stamp" -nt package.json ]; then
  echo "node packages of $dir are up to date"
  exit 0
fi
npm ci --no-audit --no-fund
