// The Bilibili page in Chromium through the real core: the form previews
// with masked credentials and queues a task that a fake BBDown runs; the
// sign-in button follows a QR login against a loopback fake of Bilibili's
// login service to success, and signs out again.

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after } from 'node:test';

import { e2e, until } from '../harness/app.mjs';
import { confirmed, installFakeBbdown, poll, startFakeBilibili } from '../harness/bilibili.mjs';
import { goTo } from '../harness/page.mjs';

const bili = await startFakeBilibili();
after(() => bili.close());

let fake;
const options = {
  timeout: 120_000,
  headlessArgs: bili.headlessArgs,
  beforeStart: (sandbox) => {
    fake = installFakeBbdown(sandbox);
  },
};

e2e('the Bilibili form previews with masked credentials and queues a BBDown task', options, async (app) => {
  const { page } = app;
  await goTo(page, 'Bilibili');
  const form = page.locator('[data-workspace="bilibili"]');
  const submit = form.getByRole('button', { name: 'Add to Task Queue' });

  await form.getByRole('button', { name: 'Advanced options' }).click();
  await form.getByText('Please enter a video URL').waitFor();
  // Pressed on the empty form, it says why it queued nothing.
  await submit.click();
  await page.locator('[data-sonner-toast]').getByText('Please enter a video URL', { exact: true }).waitFor();

  await form.getByRole('textbox', { name: 'Video URL' }).fill('https://www.bilibili.com/video/BV1xx411c7mD');
  await form.getByLabel('Cookie', { exact: true }).fill('SESSDATA=pagesecret9');
  await form.getByText(/--cookie '\*\*\*'|--cookie \*\*\*/).first().waitFor();
  assert.equal((await form.innerText()).includes('pagesecret9'), false);

  await submit.click();
  await page.getByText('Task added to the queue', { exact: true }).waitFor();
  const call = await app.waitForCall('bilibili_submit', { where: (args) => args.intent.data.url !== '' });
  assert.equal(call.args.intent.data.cookie, 'SESSDATA=pagesecret9');
  assert.equal('extraArgs' in call.args.intent.data, false);

  await until(() => fake.ran(), 'BBDown ran', 30_000);
  assert.ok(fake.argv().includes('SESSDATA=pagesecret9'));
  assert.equal(fake.cwd(), fake.dir);
  const saved = JSON.parse(await app.storageItem('bilibili.form'));
  assert.equal(saved.cookie, '');
  assert.equal('url' in saved, false);
});

e2e('QR login shows the code, follows the job to success, and signs out', options, async (app) => {
  const { page } = app;
  await bili.setScenario({ polls: [poll(86101)] });
  await goTo(page, 'Bilibili');

  await page.getByRole('button', { name: 'QR Login' }).click();
  const dialog = page.getByRole('dialog', { name: 'Bilibili QR Login' });
  await dialog.waitFor();
  const image = dialog.getByRole('img', { name: 'Bilibili login QR code' });
  assert.match(await image.getAttribute('src'), /^data:image\/svg\+xml;base64,/);
  // Behind the dialog (hidden from the accessibility tree while it is open).
  assert.equal(await page.getByRole('button', { name: 'Waiting for scan', includeHidden: true }).isDisabled(), true);

  await bili.setScenario({ polls: [poll(86090), confirmed()] });
  await page.getByText('BBDown Cookie data completed and login verified successfully').waitFor({ timeout: 30_000 });
  await dialog.waitFor({ state: 'hidden' });
  const data = path.join(fake.dir, 'BBDown.data');
  assert.equal(readFileSync(data, 'utf8'), 'SESSDATA=sess%2Cvalue;bili_jct=jct;DedeUserID=42;DedeUserID__ckMd5=m');

  await page.getByRole('button', { name: 'Sign Out' }).click();
  const confirm = page.getByRole('dialog', { name: 'Sign out?' });
  await confirm.waitFor();
  await confirm.getByRole('button', { name: 'Sign Out' }).click();
  await confirm.waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'QR Login' }).waitFor();
  assert.equal(existsSync(data), false);
});

e2e('an expired QR code ends the sign-in with its reason', options, async (app) => {
  const { page } = app;
  await bili.setScenario({ polls: [poll(86101), poll(86038)] });
  await goTo(page, 'Bilibili');
  await page.getByRole('button', { name: 'QR Login' }).click();
  await page.getByText('BBDown account is not logged in: QR code expired, please scan again').waitFor({ timeout: 30_000 });
  await page.getByRole('dialog', { name: 'Bilibili QR Login' }).waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'QR Login' }).waitFor();
});

// A sign-in that fails before any code is shown still says why.
async function closedPort() {
  const net = await import('node:net');
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const refusedOrigin = `http://127.0.0.1:${await closedPort()}`;
e2e('a login service that refuses the connection ends the sign-in with an error notice', {
  ...options,
  headlessArgs: ['--bilibili-login-origin', refusedOrigin, '--bilibili-api-origin', refusedOrigin,
    '--bilibili-site-url', `${refusedOrigin}/`],
}, async (app) => {
  const { page } = app;
  await goTo(page, 'Bilibili');
  await page.getByRole('button', { name: 'QR Login' }).click();
  await page.getByText(/^BBDown account is not logged in: Failed to fetch Bilibili login URL: /).waitFor({ timeout: 30_000 });
  await page.getByRole('button', { name: 'QR Login' }).waitFor();
  assert.equal(await page.getByRole('dialog', { name: 'Bilibili QR Login' }).count(), 0);
});

e2e('a login service that never answers ends the sign-in at the request limit with an error notice', options, async (app) => {
  const { page } = app;
  await bili.setScenario({ generate: { silent: true } });
  await goTo(page, 'Bilibili');
  await page.getByRole('button', { name: 'QR Login' }).click();
  // The login URL request has 20 seconds.
  await page.getByText(/^BBDown account is not logged in: Failed to fetch Bilibili login URL: .*timed out/)
    .waitFor({ timeout: 60_000 });
  await page.getByRole('button', { name: 'QR Login' }).waitFor();
  await bili.setScenario({});
});
