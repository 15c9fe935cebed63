// The real window (kelvaro under Xvfb) shows the Tasks page of an earlier
// run, styled: one screenshot is kept beside the build for people to look
// at, and its pixels are checked against the page's colour tokens (an
// unstyled page, a blank web view or a dialog left over the page fails).

import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { paths } from '../harness/app.mjs';
import { makeSandbox } from '../harness/sandbox.mjs';
import { DAY, MINUTE, iso, seedTasks, taskRecord } from '../harness/seed.mjs';

const run = promisify(execFile);

// Reads a binary PPM (P6) as written by ImageMagick's import.
function readPpm(file) {
  const buf = readFileSync(file);
  let pos = 0;
  const token = () => {
    for (;;) {
      while (/\s/.test(String.fromCharCode(buf[pos]))) pos++;
      if (buf[pos] !== 0x23) break;
      while (buf[pos] !== 0x0a) pos++;
    }
    const start = pos;
    while (!/\s/.test(String.fromCharCode(buf[pos]))) pos++;
    return buf.toString('ascii', start, pos);
  };
  assert.equal(token(), 'P6');
  const width = Number(token());
  const height = Number(token());
  const max = Number(token());
  assert.equal(max, 255);
  pos++;
  const data = buf.subarray(pos);
  return {
    width,
    height,
    hex(x, y) {
      const i = (y * width + x) * 3;
      return `#${[data[i], data[i + 1], data[i + 2]].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
    },
    colours() {
      const seen = new Set();
      for (let i = 0; i < data.length; i += 3 * 7) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return seen.size;
    },
  };
}

async function findWindow(env, timeout = 45_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Kelvaro$'], { env });
      const id = stdout.trim().split('\n').filter(Boolean).pop();
      if (id) return id;
    } catch {
      // not there yet
    }
    if (Date.now() > deadline) throw new Error('the Kelvaro window did not appear');
    await new Promise((r) => setTimeout(r, 250));
  }
}

const SIDEBAR = '#f5f5f7';
const SURFACE = '#ffffff';

test('the real window shows the styled Tasks page', { timeout: 150_000, skip: !process.env.DISPLAY && 'needs xvfb-run' }, async () => {
  assert.ok(existsSync(paths.window), `kelvaro is not built: ${paths.window}`);
  const sandbox = makeSandbox('window');
  const env = { ...sandbox.env, DISPLAY: process.env.DISPLAY };
  if (process.env.XAUTHORITY) env.XAUTHORITY = process.env.XAUTHORITY;
  seedTasks(sandbox, [
    taskRecord({ title: 'Sunset timelapse [a1b2c3].mp4', status: 'success', createdAt: iso(30 * MINUTE), finishedAt: iso(29 * MINUTE), exitCode: 0 }),
    taskRecord({ title: 'Conference keynote', status: 'failed', createdAt: iso(20 * MINUTE), finishedAt: iso(19 * MINUTE), exitCode: 1 }),
    taskRecord({ title: 'Playlist: field recordings', status: 'running', createdAt: iso(10 * MINUTE), startedAt: iso(9 * MINUTE) }),
    taskRecord({ title: 'Interview (audio)', status: 'success', createdAt: iso(2 * DAY), finishedAt: iso(2 * DAY), exitCode: 0 }),
  ]);

  // The page checks the distribution server at start: as root the window runs
  // in a network namespace of its own (loopback only), so no lookup leaves
  // this machine.
  const isolate = process.getuid?.() === 0 && spawnSync('unshare', ['-n', 'true']).status === 0;
  const [program, args] = isolate ? ['unshare', ['-n', paths.window]] : [paths.window, []];
  const child = spawn(program, args, { env, cwd: sandbox.work, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  // 'close' comes once stderr is drained, so an early end reports all of it.
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  try {
    const id = await Promise.race([
      findWindow(env),
      exited.then((s) => { throw new Error(`kelvaro ended early: ${JSON.stringify(s)}\n${stderr}`); }),
    ]);
    const { stdout: geometry } = await run('xwininfo', ['-id', id], { env });
    const width = Number(/Width: (\d+)/.exec(geometry)[1]);
    const height = Number(/Height: (\d+)/.exec(geometry)[1]);
    assert.deepEqual([width, height], [1280, 800], 'the window opens at its initial size');

    // The start-up tips open over the page on a first start; a person
    // closes them with Escape. Poll until the page shows undimmed.
    const shot = path.join(sandbox.root, 'window.ppm');
    const png = path.join(sandbox.root, 'window.png');
    const deadline = Date.now() + 90_000;
    let image;
    let escapes = 0;
    for (;;) {
      await run('import', ['-window', id, '-depth', '8', `ppm:${shot}`], { env });
      image = readPpm(shot);
      const sidebar = image.hex(120, 520);
      const surface = image.hex(width - 200, height - 60);
      const padding = image.hex(width - 6, height / 2);
      // Where the notices stack: the start-up notices have gone.
      const notices = image.hex(200, height - 90);
      if (sidebar === SIDEBAR && surface === SURFACE && padding === SIDEBAR && notices === SIDEBAR
          && image.colours() > 40) break;
      if (Date.now() > deadline) {
        await run('import', ['-window', id, png], { env }).catch(() => {});
        keep(png);
        assert.fail(`the window never showed the styled page: sidebar ${sidebar}, surface ${surface}, padding ${padding}, notices ${notices}, ${image.colours()} colours\n${stderr}`);
      }
      if (image.colours() > 40 && sidebar !== SIDEBAR && escapes < 5) {
        escapes++;
        await run('xdotool', ['windowfocus', '--sync', id], { env }).catch(() => {});
        await run('xdotool', ['key', '--clearmodifiers', 'Escape'], { env }).catch(() => {});
      }
      await new Promise((r) => setTimeout(r, 500));
    }
    await run('import', ['-window', id, png], { env });
    keep(png);
  } finally {
    try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
    await exited;
    clearTimeout(timer);
    sandbox.cleanup();
  }
});

function keep(file) {
  const dir = paths.artifacts || path.join(paths.window, '..', 'tests', 'web', 'artifacts');
  mkdirSync(dir, { recursive: true });
  copyFileSync(file, path.join(dir, 'window-tasks.png'));
}
