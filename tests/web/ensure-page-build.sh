#!/usr/bin/env bash
# Builds the page into web/dist unless the build there is newer than every
# source of it (the window's CMake step builds it the same way).
set -euo pipefail
cd "$1"
built=dist/index.html
if [ -f "$built" ]; then
  newer=$(find src public index.html package.json package-lock.json vite.config.* tsconfig*.json \
    -newer "$built" -type f -print -quit 2>/dev/null || true)
  if [ -z "$newer" ]; then
    echo "web/dist is up to date"
    exit 0
  fi
fi
npm run build
