// Stand-ins for the Bilibili feature's outside world: a fake BBDown found
// through PIPX_BIN_DIR (tests/features/bilibili/fake_bbdown.sh) and the
// loopback fake of Bilibili's QR login service and account endpoint
// (tests/features/bilibili/fake_bilibili.py), with the headless options
// that point the core at it.

import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { REPO } from './app.mjs';

const FIXTURES = path.join(REPO, 'tests', 'features', 'bilibili');

// Installs the fake as sandbox.bin/BBDown; `exitCode` sets how its runs end.
export function installFakeBbdown(sandbox) {
  const file = path.join(sandbox.bin, 'BBDown');
  copyFileSync(path.join(FIXTURES, 'fake_bbdown.sh'), file);
  chmodSync(file, 0o755);
  sandbox.env.PIPX_BIN_DIR = sandbox.bin;
  const record = path.join(sandbox.bin, 'record');
  return {
    file,
    dir: sandbox.bin,
    setExitCode: (code) => writeFileSync(path.join(sandbox.bin, 'exit-code'), String(code)),
    ran: () => existsSync(path.join(record, 'argv')),
    argv: () => readFileSync(path.join(record, 'argv'), 'utf8').split('\n').slice(0, -1),
    cwd: () => readFileSync(path.join(record, 'cwd'), 'utf8').trim(),
    env: () => readFileSync(path.join(record, 'env'), 'utf8'),
  };
}

// Starts the fake service; close() ends it.
export async function startFakeBilibili() {
  const child = spawn('python3', [path.join(FIXTURES, 'fake_bilibili.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
      else reject(new Error(`fake Bilibili said: ${line}`));
    });
    child.once('exit', () => reject(new Error('fake Bilibili did not start')));
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    headlessArgs: [
      '--bilibili-login-origin', origin,
      '--bilibili-api-origin', origin,
      '--bilibili-site-url', `${origin}/`,
    ],
    async setScenario(scenario) {
      const r = await fetch(`${origin}/_scenario`, { method: 'POST', body: JSON.stringify(scenario) });
      if (!r.ok) throw new Error('fake Bilibili refused the scenario');
    },
    async requests(pathName) {
      const all = await (await fetch(`${origin}/_requests`)).json();
      return pathName ? all.filter((r) => r.path === pathName) : all;
    },
    close() {
      child.kill('SIGTERM');
    },
  };
}

// Poll answers of the fake service.
export const poll = (code, data = {}) => ({ body: { code: 0, data: { code, ...data } } });
export const confirmed = (url = 'https://passport.example.test/cross?DedeUserID=42&DedeUserID__ckMd5=m') => ({
  ...poll(0, { url }),
  setCookies: ['SESSDATA=sess%2Cvalue; Path=/; HttpOnly', 'bili_jct=jct; Path=/'],
});

// The text a QR data URL encodes, read back with Debian's rsvg-convert and
// ZXingReader; also its error-correction level.
export function decodeQr(dataUrl, workDir) {
  const prefix = 'data:image/svg+xml;base64,';
  if (!dataUrl.startsWith(prefix)) throw new Error(`not an SVG data URL: ${dataUrl.slice(0, 40)}`);
  mkdirSync(workDir, { recursive: true });
  const svg = path.join(workDir, 'qr.svg');
  const png = path.join(workDir, 'qr.png');
  writeFileSync(svg, Buffer.from(dataUrl.slice(prefix.length), 'base64'));
  execFileSync('rsvg-convert', ['-o', png, svg]);
  const out = execFileSync('ZXingReader', ['-format', 'QRCode', png], { encoding: 'utf8' });
  const text = /^Text:\s+"(.*)"$/m.exec(out)?.[1];
  const level = /^EC Level:\s+(\S+)/m.exec(out)?.[1];
  return { text, level };
}

export const bilibiliForm = (fields) => ({ type: 'form', data: { url: 'https://www.bilibili.com/video/BV1xx411c7mD', ...fields } });
