// The About page over the real core: the core asks a loopback distribution
// server for the release manifest, the page shows what it found, and an
// install from the build tree is refused with the core's reason. Links go
// through the host's opener.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before } from 'node:test';

import { e2e, until } from '../harness/app.mjs';
import { openGeneralSettings } from '../harness/page.mjs';

let server;
let origin;
let manifestVersion = '3.2.0';
const manifestRequests = [];

before(async () => {
  server = createServer((req, res) => {
    if (req.url === '/sd/kelvaro/latest.json') {
      manifestRequests.push(req.headers);
      const url = 'https://cdn.example/kelvaro-linux-x86_64.tar.gz';
      const body = JSON.stringify({
        version: manifestVersion,
        platforms: {
          'linux-x86_64-app': { url, signature: 'c2ln' },
          'linux-aarch64-app': { url, signature: 'c2ln' },
        },
      });
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});

after(() => new Promise((resolve) => server.close(resolve)));

const notice = (page, text) => page.getByRole('region', { name: /Notifications/ }).getByText(text);

async function openAbout(page) {
  await openGeneralSettings(page);
  await page.getByRole('tab', { name: 'About' }).click();
  await page.getByTestId('settings-about').waitFor();
}

e2e('the about page checks the distribution server and offers the newer release', {
  headlessArgs: () => ['--distribution-base', origin],
}, async (app) => {
  const { page } = app;
  const opened = [];
  app.answer('opener.openUrl', (args) => {
    opened.push(args?.url);
    return null;
  });
  // The start-up check found nothing newer than 3.2.0.
  await until(() => manifestRequests.length >= 1, 'the start-up update check');
  await openAbout(page);
  assert.equal(await page.getByTestId('about-version').innerText(), 'v3.2.0');
  await page.getByRole('img', { name: 'Kelvaro' }).waitFor();
  const check = page.getByRole('button', { name: 'Check for updates' });

  await check.click();
  await notice(page, 'You are on the latest version').waitFor();

  manifestVersion = '3.3.0';
  await check.click();
  await notice(page, 'New version v3.3.0 available').waitFor();
  // The sidebar shows the known update too.
  await page.getByRole('button', { name: 'New version v3.3.0 available' }).waitFor();
  const install = page.getByRole('button', { name: 'Update to v3.3.0' });
  await install.waitFor();
  assert.equal(await check.count(), 0, 'the check button gives way to the update button');
  assert.match(manifestRequests.at(-1)['user-agent'] ?? '', /^Kelvaro\/3\.2\.0/);

  // This core runs from the build tree: the install is refused and the
  // update stays on offer.
  await install.click();
  await notice(page, /^Failed to download or install the update: .*not part of an installation/).waitFor();
  await page.getByRole('button', { name: 'Update to v3.3.0' }).waitFor();

  await page.getByRole('button', { name: 'GitHub' }).click();
  await page.getByRole('button', { name: 'Open FFmpeg' }).click();
  await until(() => opened.length === 2, 'both links through the opener');
  assert.match(opened[0], /^https:\/\/github\.com\//);
  assert.equal(opened[1], 'https://ffmpeg.org');
});
