#!/usr/bin/env bash
# Installs what Kelvaro needs on Debian 12 (run as root) and builds it into build/.
#   setup.sh        the application and every test
#   setup.sh --app  only what the application needs: the window with its
#                   page and the headless host (the target kelvaro-app)
# A new build/ is configured as RelWithDebInfo; an existing one keeps its
# build type and its other settings.
#   KELVARO_SKIP_APT=1    installs nothing (the packages are there already)
#   KELVARO_JOBS=N        parallel build jobs (default: the processors there are)
#   KELVARO_WERROR=ON|OFF warnings as errors, set in build/ (default: as it is there, else OFF)
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
case "${1:-}" in
  "") ;;
  --app) targets=(--target kelvaro-app) ;;
  *) echo "usage: bash tools/setup.sh [--app]" >&2; exit 2 ;;
esac

# The page's tools (Vite, Vitest) need Node 20.19 or later and npm 11;
# Debian 12's own Node is 18. These builds come from the npm registry as
# packages (node-linux-<arch> carries the node binary), pinned by version and
# checksum, and go to /usr/local.
NODE_VERSION=20.20.2
NPM_VERSION=11.19.1
NODE_INTEGRITY_x64=sha512-PeHQM8wAdmHtZA1mBocygZxs5LiUWtsJezQTkBd0iY987KpGrD1O2tVEydvMZiuXceRanxt7rjTnDEBwOPujoQ==
NODE_INTEGRITY_arm64=sha512-LCXJnNTFiyGuYBw2gZSI5OBFMbkjAPt8sqD/NKrWoE2QmDgSubTqFng6GaNJ9EJ8HpxBMGcWWpbbcs4Vo+CnGg==
NPM_INTEGRITY=sha512-ztsxKxt/kkIaAs+2i0GU6I+DRmUdrNasxTZKJe9TCdSjKxlhah/4r/hl5ygMD6XAg1qZ9c2TNomR4qgOydp10g==

export PATH="/usr/local/bin:$PATH"
# npm keeps its cache under HOME; a bare environment may have none.
if [ -z "${HOME:-}" ] || [ ! -d "$HOME" ] || [ ! -w "$HOME" ]; then
  HOME="$(getent passwd "$(id -u)" | cut -d: -f6 || true)"
  if [ -z "$HOME" ] || [ ! -w "$HOME" ]; then HOME="$(mktemp -d)"; fi
  export HOME
fi

# True when node is 20.19 or later and npm 11 or later.
node_suits() {
  command -v node >/dev/null && command -v npm >/dev/null || return 1
  node -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null || return 1
  [ "$(npm --version 2>/dev/null | cut -d. -f1)" -ge 11 ] 2>/dev/null
}

# Fetches a package's tarball with npm into a new folder below $2 and checks
# it against the pinned checksum $3; prints the tarball's path.
fetch_pinned() {
  local spec=$1 dir=$2 integrity=$3 sub file got
  sub="$(mktemp -d "$dir/pack.XXXXXX")"
  (cd "$sub" && npm pack --silent "$spec" >/dev/null)
  file="$(find "$sub" -maxdepth 1 -name '*.tgz' -print -quit)"
  got="sha512-$(openssl dgst -sha512 -binary "$file" | base64 -w 0)"
  if [ -z "$file" ] || [ "$got" != "$integrity" ]; then
    echo "setup: $spec does not match its pinned checksum" >&2
    return 1
  fi
  printf '%s\n' "$file"
}

install_node() {
  local arch integrity_var tmp
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "setup: no Node build is pinned for $(uname -m)" >&2; return 1 ;;
  esac
  integrity_var="NODE_INTEGRITY_$arch"
  # Debian's npm serves as the client that fetches them.
  command -v npm >/dev/null || apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  tmp="$(mktemp -d)"
  local node_tgz npm_tgz
  node_tgz="$(fetch_pinned "node-linux-$arch@$NODE_VERSION" "$tmp" "${!integrity_var}")"
  npm_tgz="$(fetch_pinned "npm@$NPM_VERSION" "$tmp" "$NPM_INTEGRITY")"
  mkdir -p "$tmp/node" "$tmp/npm" /usr/local/bin /usr/local/lib/node_modules
  tar -xzf "$node_tgz" -C "$tmp/node"
  tar -xzf "$npm_tgz" -C "$tmp/npm"
  install -m 0755 "$tmp/node/package/bin/node" /usr/local/bin/node
  rm -rf /usr/local/lib/node_modules/npm
  mv "$tmp/npm/package" /usr/local/lib/node_modules/npm
  ln -sf ../lib/node_modules/npm/bin/npm-cli.js /usr/local/bin/npm
  ln -sf ../lib/node_modules/npm/bin/npx-cli.js /usr/local/bin/npx
  rm -rf "$tmp"
  hash -r
  echo "setup: node $(node --version), npm $(npm --version) in /usr/local/bin"
}

if [ "$(id -u)" = 0 ] && [ -z "${KELVARO_SKIP_APT:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  xargs -a debian-packages.txt apt-get install -y -qq --no-install-recommends >/dev/null
fi
# Node's own builds trust only the certificates they carry: they are told
# to trust the system's too (there once ca-certificates is installed).
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
if [ "$(id -u)" = 0 ] && [ -z "${KELVARO_SKIP_APT:-}" ]; then
  node_suits || install_node
fi
if ! node_suits; then
  echo "setup: Node 20.19 or later with npm 11 is needed (run this as root to install it)" >&2
  exit 1
fi

configure=(-S . -B build)
[ -f build/CMakeCache.txt ] || configure+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -z "${KELVARO_WERROR:-}" ] || configure+=("-DKELVARO_WERROR=$KELVARO_WERROR")
cmake "${configure[@]}" >/dev/null
cmake --build build -j "${KELVARO_JOBS:-$(nproc)}" "${targets[@]}"
