// No text field of any page is itself an item of a flex or grid row: in the
// window (WebKitGTK, painting without compositing) such a field costs a
// layout and repaint of its whole row on every keystroke, and the output
// folder fields fell seconds behind typing on a busy machine while the
// proxy fields below them kept up. A field beside buttons sits in a block
// of its own (FlexTextBox).

import assert from 'node:assert/strict';

import { e2e } from '../harness/app.mjs';
import { goTo, openGeneralSettings } from '../harness/page.mjs';

// The text fields shown whose parent lays them out as a flex or grid item.
function fieldsInRows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('input, textarea')]
      .filter((e) => !['checkbox', 'radio', 'hidden', 'range', 'file'].includes(e.type) && e.getClientRects().length > 0)
      .filter((e) => /flex|grid/.test(getComputedStyle(e.parentElement).display))
      .map((e) => e.id || e.getAttribute('aria-label') || e.placeholder || e.outerHTML.slice(0, 80)),
  );
}

// Opens every collapsed section of the page shown.
async function expandAll(page) {
  for (const button of await page.locator('main button[aria-expanded="false"]:not([aria-haspopup]):not([role=combobox])').all()) {
    await button.click({ timeout: 2000 }).catch(() => {});
  }
}

e2e('no text field of any page is laid out as an item of a flex or grid row', { timeout: 180_000 }, async (app) => {
  const { page } = app;
  const found = [];
  const look = async (where) => {
    await expandAll(page);
    assert.ok((await page.locator('main input:visible, main textarea:visible').count()) > 0, `${where} shows no text field`);
    for (const field of await fieldsInRows(page)) found.push(`${where}: ${field}`);
  };

  for (const label of ['Web Video', 'Bilibili', 'Music']) {
    await goTo(page, label);
    await page.locator('main input:visible').first().waitFor();
    await look(label);
  }

  await goTo(page, 'Aria2 Download');
  await page.locator('main textarea:visible').first().waitFor();
  await look('Aria2 Download, URL');
  await page.getByRole('radio', { name: 'Torrent file' }).click();
  await page.getByRole('radio', { name: 'Torrent file', checked: true }).waitFor();
  await look('Aria2 Download, torrent file');

  await goTo(page, 'Media Tools');
  for (const tab of ['Transcode', 'Remux', 'Stream Extract', 'GIF', 'Image & Frame Export', 'PR Smart Compat']) {
    await page.getByRole('tab', { name: tab }).click();
    await page.getByRole('tab', { name: tab, selected: true }).waitFor();
    await look(`Media Tools, ${tab}`);
  }

  await openGeneralSettings(page);
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByRole('textbox', { name: 'Alias' }).waitFor();
  await look('Settings');

  assert.deepEqual(found, [], 'text fields laid out as items of a flex or grid row');
});
