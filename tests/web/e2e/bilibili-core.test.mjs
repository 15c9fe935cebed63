// The Bilibili commands through the real kelvaro-headless: a fake BBDown
// (found on the tool search path) for downloads, and a loopback fake of
// Bilibili's QR login service and account endpoint for the sign-in.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { paths, until } from '../harness/app.mjs';
import { bilibiliForm, confirmed, decodeQr, installFakeBbdown, poll, startFakeBilibili } from '../harness/bilibili.mjs';
import { Headless } from '../harness/headless.mjs';
import { makeSandbox } from '../harness/sandbox.mjs';

const NOT_FOUND = 'BBDown not found, please install it on the dependencies page first';

// One core with its own folders, optionally a fake BBDown and the fake service.
async function core(t, { bbdown = true, service = false } = {}) {
  const sandbox = makeSandbox(t.name);
  const fake = bbdown ? installFakeBbdown(sandbox) : null;
  const bili = service ? await startFakeBilibili() : null;
  const headless = new Headless(paths.headless, { env: sandbox.env, cwd: sandbox.work, args: bili?.headlessArgs ?? [] });
  t.after(async () => {
    const status = await headless.stop();
    bili?.close();
    sandbox.cleanup();
    assert.equal(status?.code, 0, headless.stderr);
    assert.deepEqual(headless.badLines, []);
  });
  return { sandbox, fake, bili, headless };
}

async function finished(headless, taskId) {
  let record;
  await until(async () => {
    [record] = (await headless.invoke('tasks_snapshot')).filter((r) => r.id === taskId);
    return record && ['success', 'failed', 'canceled'].includes(record.status);
  }, `task ${taskId} ends`, 60_000);
  return record;
}

test('a submitted form runs BBDown in its own folder with credentials masked everywhere but its arguments', { timeout: 120_000 }, async (t) => {
  const { sandbox, fake, headless } = await core(t);
  const out = path.join(sandbox.work, 'out');
  const intent = bilibiliForm({
    cookie: 'SESSDATA=formsecret1',
    accessToken: 'tokensecret2',
    outputDirectory: out,
    mode: 'audio',
    extraArgs: '-c\nSESSDATA=extrasecret3\n--debug',
  });

  const preview = await headless.invoke('bilibili_preview', { intent });
  assert.equal(preview.display.includes('formsecret1'), false, preview.display);
  assert.match(preview.display, /^bbdown https:\/\/www\.bilibili\.com\/video\/BV1xx411c7mD --audio-only /);

  const { taskId } = await headless.invoke('bilibili_submit', { intent });
  const record = await finished(headless, taskId);
  assert.equal(record.status, 'success', readFileSync(record.logPath, 'utf8'));
  assert.equal(record.exitCode, 0);
  assert.equal(record.feature, 'bilibili');
  assert.equal(record.tool, 'bbdown');
  assert.equal(record.title, 'Bilibili audio download BV1xx411c7mD');

  // BBDown ran beside its executable; the user's folder only as --work-dir.
  assert.equal(fake.cwd(), fake.dir);
  assert.equal(record.workingDir, fake.dir);
  assert.deepEqual(record.outputPaths, [out]);
  const argv = fake.argv();
  assert.deepEqual(argv.slice(argv.indexOf('--work-dir'), argv.indexOf('--work-dir') + 2), ['--work-dir', out]);
  assert.ok(argv.includes('SESSDATA=formsecret1') && argv.includes('tokensecret2') && argv.includes('SESSDATA=extrasecret3'));
  assert.match(fake.env(), new RegExp(`^PATH=.*${fake.dir}`, 'm'));

  // Stored: credentials emptied, masked argument list, no secret in the log.
  assert.equal(record.intent.data.cookie, '');
  assert.equal(record.intent.data.accessToken, '');
  assert.equal(record.intent.data.extraArgs, '-c\n***\n--debug');
  const stored = JSON.stringify(record);
  for (const secret of ['formsecret1', 'tokensecret2', 'extrasecret3']) assert.equal(stored.includes(secret), false, secret);
  assert.equal(record.argvRedacted.filter((a) => a === '***').length, 3);
  const log = readFileSync(record.logPath, 'utf8');
  assert.match(log, /\[stdout\] ?BBDown version/);
  assert.match(log, /\[stderr\] ?warning line/);
  assert.equal(/fakesecret123|fakejct456/.test(log), false, log);
  assert.equal(/fakesecret123|fakejct456/.test(JSON.stringify(headless.events)), false);
  assert.equal(headless.events.some((e) => e.event === 'task-event' && e.payload.type === 'progress'), false);

  // A run that ends with code 2 fails.
  fake.setExitCode(2);
  const second = await headless.invoke('bilibili_submit', { intent: { type: 'manual', data: { argv: ['--cookie', 'manualsecret4', 'BV1xx411c7mD'] } } });
  const failed = await finished(headless, second.taskId);
  assert.equal(failed.status, 'failed');
  assert.equal(failed.exitCode, 2);
  assert.equal(failed.title, 'BBDown manual command --cookie');
  assert.deepEqual(failed.intent.data.argv, ['--cookie', '***', 'BV1xx411c7mD']);
  assert.notEqual(second.taskId, taskId);
});

test('without BBDown the preview works, a submit queues nothing, and the login commands say so', { timeout: 60_000 }, async (t) => {
  const { headless } = await core(t, { bbdown: false });
  const intent = bilibiliForm({});
  assert.equal((await headless.invoke('bilibili_preview', { intent })).argv[0], 'https://www.bilibili.com/video/BV1xx411c7mD');
  await assert.rejects(headless.invoke('bilibili_submit', { intent }), { message: NOT_FOUND });
  await assert.rejects(headless.invoke('bilibili_login_start'), { message: NOT_FOUND });
  await assert.rejects(headless.invoke('bilibili_login_status'), { message: NOT_FOUND });
  await assert.rejects(headless.invoke('bilibili_logout'), { message: NOT_FOUND });
  assert.deepEqual(await headless.invoke('tasks_snapshot'), []);
  assert.equal(headless.events.some((e) => e.event === 'job-state'), false);

  // Form errors come first, in the user's language.
  await assert.rejects(headless.invoke('bilibili_submit', { intent: bilibiliForm({ url: ' ' }) }), { message: 'Please enter a video URL' });
  await assert.rejects(headless.invoke('bilibili_preview', { intent: bilibiliForm({ url: '--work-dir=/etc' }) }),
    { message: 'The video URL must not begin with "-"' });
  await headless.invoke('set_language', { language: 'zh' });
  await assert.rejects(headless.invoke('bilibili_preview', { intent: bilibiliForm({ url: '' }) }), { message: '请填写视频地址' });
  await assert.rejects(headless.invoke('bilibili_submit', { intent: bilibiliForm({}) }), { message: '未找到 BBDown，请先在依赖页安装' });
});

test('QR sign-in: code shown, scanned, confirmed, saved beside BBDown; status and sign-out', { timeout: 120_000 }, async (t) => {
  const { sandbox, fake, bili, headless } = await core(t, { service: true });
  const data = path.join(fake.dir, 'BBDown.data');
  writeFileSync(path.join(fake.dir, 'qrcode.png'), 'stale');
  await bili.setScenario({ polls: [poll(86101)] });
  assert.equal(await headless.invoke('bilibili_login_status'), false);

  const since = headless.events.length;
  const { jobId } = await headless.invoke('bilibili_login_start');
  assert.match(jobId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(existsSync(path.join(fake.dir, 'qrcode.png')), false);
  const qr = await headless.waitForEvent((e, p) => e === 'bbdown-login-qr' && p.jobId === jobId, { since });
  assert.deepEqual(decodeQr(qr.payload.dataUrl, path.join(sandbox.work, 'qr')), {
    text: 'https://account.example.test/h5/qr?qrcode_key=KEY1&navigation=1',
    level: 'M',
  });

  // Scanned, then confirmed.
  await bili.setScenario({ polls: [poll(86090), confirmed()] });
  const end = await headless.waitForEvent((e, p) => e === 'job-state' && p.jobId === jobId && p.state !== 'running', { since });
  assert.deepEqual(end.payload, { jobId, tool: 'bbdown', state: 'completed', exitCode: 0,
    message: 'BBDown Cookie data completed and login verified successfully' });
  const order = headless.events.slice(since).filter((e) => e.payload?.jobId === jobId).map((e) => `${e.event}:${e.payload.state ?? ''}`);
  assert.deepEqual(order, ['job-state:running', 'bbdown-login-qr:', 'job-state:completed']);

  assert.equal(readFileSync(data, 'utf8'), 'SESSDATA=sess%2Cvalue;bili_jct=jct;DedeUserID=42;DedeUserID__ckMd5=m');
  assert.equal(statSync(data).mode & 0o777, 0o600);
  assert.deepEqual(readdirSync(fake.dir).filter((f) => f.startsWith('BBDown.data')), ['BBDown.data']);

  assert.equal(await headless.invoke('bilibili_login_status'), true);
  const nav = await bili.requests('/x/web-interface/nav');
  assert.equal(nav.at(-1).headers.Cookie, readFileSync(data, 'utf8'));
  assert.equal(nav.at(-1).headers.Referer, `${bili.origin}/`);

  assert.equal(await headless.invoke('bilibili_logout'), null);
  assert.equal(existsSync(data), false);
  assert.equal(await headless.invoke('bilibili_logout'), null);
  assert.equal(await headless.invoke('bilibili_login_status'), false);
});

test('QR sign-in that expires or is refused ends failed and keeps the earlier login', { timeout: 120_000 }, async (t) => {
  const { fake, bili, headless } = await core(t, { service: true });
  const data = path.join(fake.dir, 'BBDown.data');
  writeFileSync(data, 'SESSDATA=old;bili_jct=old;DedeUserID=1');

  const cases = [
    [{ polls: [poll(86101), poll(86038)] }, 'QR code expired, please scan again'],
    [{ polls: [confirmed()], nav: { body: { code: -101, data: { isLogin: false } } } },
      'BBDown Cookie data is incomplete or account verification failed'],
    [{ generate: { body: { code: -3, message: 'rate limited' } } }, 'Bilibili login URL API error: rate limited'],
  ];
  for (const [scenario, reason] of cases) {
    await bili.setScenario(scenario);
    const since = headless.events.length;
    const { jobId } = await headless.invoke('bilibili_login_start');
    const end = await headless.waitForEvent((e, p) => e === 'job-state' && p.jobId === jobId && p.state !== 'running', { since });
    assert.deepEqual(end.payload, { jobId, tool: 'bbdown', state: 'failed', exitCode: null,
      message: `BBDown account is not logged in: ${reason}` });
    assert.equal(readFileSync(data, 'utf8'), 'SESSDATA=old;bili_jct=old;DedeUserID=1');
  }
  // The earlier login is still the one in use.
  assert.equal(await headless.invoke('bilibili_login_status'), true);
});

test('an origin that is not scheme, host and port ends the host with exit code 2', { timeout: 30_000 }, async (t) => {
  const sandbox = makeSandbox(t.name);
  t.after(() => sandbox.cleanup());
  const headless = new Headless(paths.headless, { env: sandbox.env, cwd: sandbox.work, args: ['--bilibili-api-origin', 'http://127.0.0.1:9/'] });
  const status = await headless.exited;
  assert.equal(status.code, 2);
  assert.match(headless.stderr, /--bilibili-api-origin/);
});
