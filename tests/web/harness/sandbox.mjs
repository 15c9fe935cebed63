// A private set of folders per test: HOME, XDG folders, TMPDIR and the
// browser profile, so tests run side by side without sharing state.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const APP_ID = 'org.ostrel.kelvaro';

export function makeSandbox(label) {
  const safe = String(label).replace(/[^A-Za-z0-9_-]+/g, '-').slice(0, 40);
  const root = mkdtempSync(path.join(os.tmpdir(), `kelvaro-web-${safe}-`));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    data: path.join(root, 'home', '.local', 'share'),
    config: path.join(root, 'home', '.config'),
    cache: path.join(root, 'home', '.cache'),
    tmp: path.join(root, 'tmp'),
    profile: path.join(root, 'profile'),
    bin: path.join(root, 'bin'),
    work: path.join(root, 'work'),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true });
  const appData = path.join(dirs.data, APP_ID);

  // The core's own environment: nothing of the developer's desktop leaks in.
  const env = { ...process.env };
  for (const key of ['LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'DISPLAY', 'WAYLAND_DISPLAY',
    'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY',
    'http_proxy', 'https_proxy', 'all_proxy']) {
    delete env[key];
  }
  Object.assign(env, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    TMPDIR: dirs.tmp,
    LANG: 'C.UTF-8',
  });

  return {
    ...dirs,
    appData,
    env,
    cleanup() {
      if (process.env.KELVARO_KEEP_TEST_DIRS) return;
      rmSync(root, { recursive: true, force: true });
    },
  };
}
