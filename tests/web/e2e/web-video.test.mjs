// A web video download from end to end: Debian's yt-dlp fetches a real
// clip from a loopback server; the page follows the task to success.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

import { e2e, until } from '../harness/app.mjs';
import { networkIntent } from '../harness/fake-tools.mjs';
import { makeClip, serveFile } from '../harness/media-server.mjs';
import { goTo } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

// A real clip on a loopback server, and an empty output folder.
async function clipAndFolder(app, t, name) {
  const media = path.join(app.sandbox.work, 'media');
  const out = path.join(app.sandbox.work, 'out');
  mkdirSync(media, { recursive: true });
  mkdirSync(out, { recursive: true });
  const server = await serveFile(makeClip(media, name), { chunk: 16 * 1024, delayMs: 20 });
  t.after(() => server.close());
  return { server, out };
}

e2e('a submitted web video reaches Completed on the Tasks page with its file on disk', { timeout: 120_000 }, async (app, t) => {
  const { page } = app;
  const { server, out } = await clipAndFolder(app, t, 'sunset.mp4');

  const { taskId } = await app.headless.invoke('network_submit', {
    intent: networkIntent({ url: server.url, outputDirectory: out, outputTemplate: '%(title)s.%(ext)s' }),
  });
  const title = page.locator(`[id="task-title-${taskId}"]`);
  await title.waitFor();
  await until(async () => (await title.ariaSnapshot()).includes(`"${EN.status.success} `),
    'the card shows Completed', 60_000);
  const files = readdirSync(out).filter((f) => !f.endsWith('.part'));
  assert.ok(files.some((f) => f.endsWith('.mp4')), `the clip is in the output folder: ${files}`);
  const card = page.locator('.task-card-slot').filter({ has: title });
  assert.equal(await card.getByRole('progressbar').getAttribute('aria-valuenow'), '100');

  // Its log file holds yt-dlp's lines; the card opens it with the default application.
  const [record] = (await app.headless.invoke('tasks_snapshot')).filter((r) => r.id === taskId);
  assert.ok(record.logPath && existsSync(record.logPath), `log file: ${record.logPath}`);
  assert.match(readFileSync(record.logPath, 'utf8'), /\[\d\d:\d\d:\d\d\] ?\[stdout\] ?\[download\] Destination: /);
  await card.getByRole('button', { name: 'Open log file' }).click();
  assert.equal((await app.waitForCall('opener.openPath')).args.path, record.logPath);
});

e2e('the Web Video form previews, submits, and its task reaches Completed', { timeout: 120_000 }, async (app, t) => {
  const { page } = app;
  const { server, out } = await clipAndFolder(app, t, 'harbour.mp4');

  await goTo(page, 'Web Video');
  const form = page.locator('[data-workspace="network"]');
  await form.getByRole('textbox', { name: 'Video URL' }).fill(server.url);
  await form.getByRole('textbox', { name: 'Output directory' }).fill(out);

  // A proxy with a password shows masked in the preview.
  await form.getByRole('textbox', { name: 'Proxy' }).fill('http://user:hunter2@127.0.0.1:9');
  await form.getByText(/--proxy/).first().waitFor();
  const withProxy = await form.innerText();
  assert.ok(!withProxy.includes('hunter2'), 'the password is masked in the preview');
  await form.getByRole('textbox', { name: 'Proxy' }).fill('');

  await until(async () => {
    const text = await form.innerText();
    return text.includes(server.url) && !text.includes('--proxy');
  }, 'the preview shows the link');

  // The probes ask yt-dlp about the same link and show its answer in a dialog.
  for (const [button, title, expect] of [
    ['View formats', 'Available formats', /mp4/],
    ['View metadata', 'Metadata', /"title":\s*"harbour"/],
  ]) {
    await page.getByRole('button', { name: button }).click();
    const dialog = page.getByRole('dialog', { name: title });
    await dialog.waitFor({ timeout: 60_000 });
    assert.match(await dialog.getByTestId('network-probe-output').innerText(), expect);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
  }
  const submit = form.getByRole('button', { name: 'Add to task queue' });
  await until(() => submit.isEnabled(), 'submit enabled after the preview');
  await submit.click();
  await page.getByText('Task added to queue', { exact: true }).waitFor();
  const call = await app.waitForCall('network_submit');
  assert.equal(call.args.intent.data.url, server.url);

  await goTo(page, 'Tasks');
  const card = page.locator('.task-card-slot').first();
  await until(async () => (await card.ariaSnapshot()).includes(`"${EN.status.success} `), 'the task shows Completed', 60_000);
  assert.ok(readdirSync(out).some((f) => f.startsWith('harbour') && f.endsWith('.mp4')), `files: ${readdirSync(out)}`);
});
