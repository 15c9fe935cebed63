// The General settings page saves through the core: settings.json holds
// what was saved and the page shows it again after a reload; the core's
// refusal and incomplete cookie rows keep what the user typed.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { e2e } from '../harness/app.mjs';
import { openGeneralSettings } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

async function openGeneral(app) {
  await openGeneralSettings(app.page);
  await app.page.getByRole('tab', { name: EN.general, selected: true }).waitFor();
}

const outputField = (page) => page.getByPlaceholder('Kelvaro folder in your system Downloads folder');
const proxyField = (page) => page.getByPlaceholder(/127\.0\.0\.1:7890/);
const saveButton = (page) => page.getByRole('button', { name: EN.saveSettings });

e2e('saved general settings are in settings.json and shown after a reload', async (app) => {
  const { page, sandbox } = app;
  const out = path.join(sandbox.work, 'exports');
  mkdirSync(out, { recursive: true });
  const cookie = path.join(sandbox.work, 'cookies.txt');
  writeFileSync(cookie, '# Netscape HTTP Cookie File\n');
  // The folder button asks the host for a folder: the test picks one.
  app.answer('dialog.open', (args) => (args?.directory ? out : cookie));

  await openGeneral(app);
  assert.equal(await saveButton(page).count(), 0, 'no save footer while nothing changed');

  await page.getByRole('button', { name: 'Choose folder' }).click();
  await page.waitForFunction((p) => [...document.querySelectorAll('input')].some((i) => i.value === p), out);
  assert.equal(await outputField(page).inputValue(), out);
  await proxyField(page).fill('  http://127.0.0.1:7890  ');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByRole('textbox', { name: 'Alias' }).fill(' main ');
  await page.getByRole('textbox', { name: 'File path' }).fill(cookie);

  await saveButton(page).click();
  await page.getByText(EN.saved, { exact: true }).waitFor();
  await saveButton(page).waitFor({ state: 'hidden' });

  const saved = app.readSettings();
  assert.equal(saved.defaultOutputDirectory, out);
  assert.equal(saved.proxy, 'http://127.0.0.1:7890', 'the proxy is saved trimmed');
  assert.deepEqual(saved.cookieFiles, [{ alias: 'main', path: cookie }]);
  assert.equal(saved.language, 'auto');

  await app.reload();
  await app.ready();
  await openGeneral(app);
  assert.equal(await outputField(page).inputValue(), out);
  assert.equal(await proxyField(page).inputValue(), 'http://127.0.0.1:7890');
  assert.equal(await page.getByRole('textbox', { name: 'Alias' }).inputValue(), 'main');
  assert.equal(await page.getByRole('textbox', { name: 'File path' }).inputValue(), cookie);
  assert.equal(await saveButton(page).count(), 0);
});

e2e('a save the core refuses shows its message and keeps the typed values', async (app) => {
  const { page, sandbox } = app;
  const before = app.readSettings();
  const missing = path.join(sandbox.work, 'no-such-folder');
  await openGeneral(app);
  await outputField(page).fill(missing);
  await saveButton(page).click();

  const notice = page.getByText(EN.saveFailedPrefix);
  await notice.waitFor();
  const text = await notice.innerText();
  assert.ok(text.length > EN.saveFailedPrefix.length, `the core's reason follows: ${text}`);
  assert.equal(await outputField(page).inputValue(), missing);
  assert.ok(await saveButton(page).isVisible(), 'the footer stays');
  assert.deepEqual(app.readSettings(), before, 'settings.json is unchanged');
});

e2e('an incomplete cookie row blocks the save on the page', async (app) => {
  const { page } = app;
  await openGeneral(app);
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByRole('textbox', { name: 'Alias' }).fill('only an alias');
  const mark = app.calls.length;
  await saveButton(page).click();
  await page.getByText(EN.cookieIncomplete, { exact: true }).waitFor();
  assert.equal(app.calls.slice(mark).filter((c) => c.cmd === 'save_app_settings').length, 0, 'nothing is sent');

  // Removing the row makes the page clean again.
  await page.getByRole('button', { name: 'Remove' }).click();
  await saveButton(page).waitFor({ state: 'hidden' });
});

e2e('blanks in the proxy of settings without one do not make the page dirty', async (app) => {
  const { page } = app;
  await openGeneral(app);
  await proxyField(page).fill('   ');
  await page.waitForTimeout(300);
  assert.equal(await saveButton(page).count(), 0);
});
