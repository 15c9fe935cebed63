// The harness's end of a case, as every page case ends: the page's start-up
// probes of dependency_status are often still running then on a loaded
// machine. The host waits for them up to its own limit, ends their
// processes and exits with 0; the harness lets it.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { paths, until } from '../harness/app.mjs';
import { HOST_DRAIN_LIMIT_MS, Headless } from '../harness/headless.mjs';
import { makeSandbox } from '../harness/sandbox.mjs';

// Tools whose version probe does not answer until the core's probe limit
// ends it: one after another they keep dependency_status running longer
// than the host waits at the end of its input.
const SILENT_TOOLS = ['yt-dlp', 'aria2c', 'ffmpeg', 'ffprobe', 'mediainfo'];

function installSilentTools(sandbox) {
  const pids = path.join(sandbox.root, 'silent-pids');
  mkdirSync(pids, { recursive: true });
  for (const name of SILENT_TOOLS) {
    const file = path.join(sandbox.bin, name);
    writeFileSync(file, `#!/bin/sh\necho $$ > "${pids}/$$"\nexec sleep 600\n`);
    chmodSync(file, 0o755);
  }
  sandbox.env.PIPX_BIN_DIR = sandbox.bin;
  const started = () => (existsSync(pids) ? readdirSync(pids).map(Number) : []);
  return {
    started,
    alive: () => started().filter((pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
      } catch {
        return false;
      }
    }),
  };
}

test('a host still probing the tools at the end of its input ends by itself, with 0', { timeout: 120_000 }, async (t) => {
  const sandbox = makeSandbox(t.name);
  t.after(() => sandbox.cleanup());
  const tools = installSilentTools(sandbox);
  const headless = new Headless(paths.headless, { env: sandbox.env, cwd: sandbox.work });
  t.after(() => headless.stop());

  headless.call('dependency_status');
  await until(() => tools.started().length > 0, 'the first version probe started', 60_000);
  // Each silent tool holds the command for a probe's whole limit: it is
  // still running when the input ends, and for longer than the host waits.
  assert.deepEqual(headless.unanswered(), [`dependency_status (id 1)`]);

  const started = Date.now();
  const status = await headless.stop();
  assert.deepEqual(status, { code: 0, signal: null }, headless.stderr);
  assert.ok(Date.now() - started >= HOST_DRAIN_LIMIT_MS - 1000, 'the host waited for the running command');
  assert.deepEqual(headless.unanswered(), [`dependency_status (id 1)`]);
  assert.deepEqual(headless.badLines, []);
  // Nothing it started outlives it.
  await until(() => tools.alive().length === 0, 'the probes of the ended host are gone', 30_000);
});
