#!/usr/bin/env bash
# Rewrites the page's generated form tables from the core: builds the
# generator in the build folder (default build/, or the first argument) and
# writes web/src/features/<id>/form.generated.ts for every feature with a
# form. A module no form writes any more is removed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target kelvaro-form-tables -j3
features="$root/web/src/features"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$build/tools/kelvaro-form-tables" "$scratch" > "$scratch/written"
for old in "$features"/*/form.generated.ts; do
  [ -e "$old" ] || continue
  grep -qxF "${old#"$features"/}" "$scratch/written" || { rm -f "$old"; echo "removed web/src/features/${old#"$features"/}"; }
done
while IFS= read -r module; do
  mkdir -p "$(dirname "$features/$module")"
  mv "$scratch/$module" "$features/$module"
  echo "wrote web/src/features/$module"
done < "$scratch/written"
