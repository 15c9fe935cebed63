// Stand-ins for tools whose real runs cannot happen in a test: a slow
// yt-dlp that reports progress and keeps running until it is killed. It is
// found first through PIPX_BIN_DIR, which leads the core's search path.

import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export function installSlowYtDlp(sandbox, { seconds = 600 } = {}) {
  const pids = path.join(sandbox.root, 'fake-pids');
  mkdirSync(pids, { recursive: true });
  const script = `#!/bin/sh
case "$1" in
  --version) echo 2023.03.04; exit 0 ;;
esac
echo $$ > "${pids}/$$"
echo "[generic] Extracting URL: $*"
i=0
while [ "$i" -lt ${seconds} ]; do
  echo "[download]   $i.0% of 10.00MiB at 100.00KiB/s ETA 01:40"
  i=$((i + 1))
  sleep 1
done
echo "[download] 100% of 10.00MiB"
`;
  const file = path.join(sandbox.bin, 'yt-dlp');
  writeFileSync(file, script);
  chmodSync(file, 0o755);
  sandbox.env.PIPX_BIN_DIR = sandbox.bin;
  return {
    file,
    // Pids of the fake's runs that are still alive (zombies count as gone).
    alive() {
      if (!existsSync(pids)) return [];
      return readdirSync(pids).map(Number).filter((pid) => {
        try {
          const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
          return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
        } catch {
          return false;
        }
      });
    },
    started: () => (existsSync(pids) ? readdirSync(pids).length : 0),
  };
}

export function networkIntent(fields) {
  return { type: 'form', data: { mode: 'video', ...fields } };
}
