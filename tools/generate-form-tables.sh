#!/usr/bin/env bash
# Rewrites the page's generated form tables from the core: builds the
# generator in the build folder (default build/, or the first argument) and
# writes its output over the committed module.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target kelvaro-form-tables -j3
target="$root/web/src/features/network/form.generated.ts"
trap 'rm -f "$target.tmp"' EXIT
"$build/tools/kelvaro-form-tables" > "$target.tmp"
mv "$target.tmp" "$target"
echo "wrote ${target#"$root"/}"
