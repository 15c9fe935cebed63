// A torrent-and-link download from end to end: the page loads the tracker
// list from a loopback origin, previews the aria2c command line, submits an
// HTTP download through the real core, and Debian's aria2c fetches the file
// from a loopback server; the Tasks page follows it to Completed.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after } from 'node:test';

import { e2e, until } from '../harness/app.mjs';
import { goTo } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

const payload = randomBytes(400 * 1024);
const TRACKERS = 'udp://127.0.0.1:9/announce\n# comment\nhttp://127.0.0.1:9/announce\n';

// One loopback server: the tracker list and the file, with byte ranges.
const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/trackers_best.txt') {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(TRACKERS);
    return;
  }
  if (url.pathname !== '/payload.bin') {
    res.writeHead(404);
    res.end();
    return;
  }
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
  if (range) {
    const first = Number(range[1]);
    const last = range[2] ? Math.min(Number(range[2]), payload.length - 1) : payload.length - 1;
    res.writeHead(206, {
      'Content-Length': last - first + 1,
      'Content-Range': `bytes ${first}-${last}/${payload.length}`,
      'Accept-Ranges': 'bytes',
    });
    res.end(req.method === 'HEAD' ? undefined : payload.subarray(first, last + 1));
    return;
  }
  res.writeHead(200, { 'Content-Length': payload.length, 'Accept-Ranges': 'bytes' });
  res.end(req.method === 'HEAD' ? undefined : payload);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
after(() => new Promise((resolve) => {
  server.closeAllConnections?.();
  server.close(() => resolve());
}));

e2e('the torrent and link page shows the tracker list, previews, submits an HTTP download and it completes',
  { timeout: 120_000, headlessArgs: ['--tracker-list-origin', origin] }, async (app) => {
    const { page } = app;
    const out = path.join(app.sandbox.work, 'aria2-out');
    mkdirSync(out, { recursive: true });

    await goTo(page, 'Aria2 Download');
    const form = page.locator('[data-workspace="aria2"]');
    // Shown: the list as the core fetched it from the loopback origin.
    await until(async () => /^2 trackers loaded \(/.test(await form.getByTestId('aria2-tracker-hint').innerText()),
      'the tracker hint counts the loopback list');
    assert.deepEqual((await app.waitForCall('aria2_tracker_list')).args, { refresh: false });

    await form.getByRole('textbox', { name: 'Download URL' }).fill(`${origin}/payload.bin`);
    await form.getByRole('textbox', { name: 'Output directory' }).fill(out);
    await form.getByRole('button', { name: /Advanced/ }).click();
    // The swarm stays off even for this link.
    for (const name of ['DHT', 'Peer exchange (PeX)']) {
      const sw = form.getByRole('switch', { name });
      if ((await sw.getAttribute('aria-checked')) === 'true') await sw.click();
    }
    await form.getByRole('textbox', { name: 'Per-download limit' }).fill('2M');
    // The preview plans with the cached list, so it names the trackers.
    await until(async () => {
      const text = await form.innerText();
      return text.includes(`-- ${origin}/payload.bin`) && text.includes('--bt-tracker udp://127.0.0.1:9/announce,http://127.0.0.1:9/announce')
        && text.includes('--max-download-limit 2M') && text.includes('--enable-dht=false');
    }, 'the preview shows the link, the trackers and the options');

    const submit = form.getByRole('button', { name: 'Add to task queue' });
    await until(() => submit.isEnabled(), 'submit enabled after the preview');
    await submit.click();
    await page.getByText('Task added to queue', { exact: true }).waitFor();
    const call = await app.waitForCall('aria2_submit');
    assert.equal(call.args.intent.type, 'form');
    assert.equal(call.args.intent.data.uri, `${origin}/payload.bin`);
    assert.equal(call.args.intent.data.torrentFile, '');

    await goTo(page, 'Tasks');
    const card = page.locator('.task-card-slot').first();
    await until(async () => (await card.ariaSnapshot()).includes(`"${EN.status.success} `), 'the task shows Completed', 60_000);
    assert.ok(payload.equals(readFileSync(path.join(out, 'payload.bin'))), 'the file arrived whole');
    const [record] = await app.headless.invoke('tasks_snapshot');
    assert.equal(record.feature, 'aria2');
    assert.equal(record.tool, 'aria2c');
  });
