// The output folder's hint and placeholder on the four download pages name
// the folder a blank field sends files to, as the core decides it: the
// default folder of the settings while it exists, else Downloads/Kelvaro.
// The web video preview, planned by the core, shows the same folder, and a
// default folder removed while the page runs is followed once a page shows
// again.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { e2e, until } from '../harness/app.mjs';
import { goTo } from '../harness/page.mjs';

const DOWNLOADS_HINT = 'Saved to the Kelvaro folder in your system Downloads folder by default';
const hintAt = (folder) => `Saved by default to the default export directory from Settings: ${folder}`;

// Each page's folder field, and its placeholder while Downloads/Kelvaro is
// in force (null: none).
const PAGES = [
  { nav: 'Web Video', workspace: 'network', field: 'Output directory', placeholder: null },
  { nav: 'Bilibili', workspace: 'bilibili', field: 'Output directory', placeholder: 'Leave empty to save to Downloads/Kelvaro' },
  { nav: 'Aria2 Download', workspace: 'aria2', field: 'Output directory', placeholder: null },
  { nav: 'Music', workspace: 'music', field: 'Download directory', placeholder: 'Leave empty to save to Downloads/Kelvaro' },
];

// The text of the hint that describes the field, and its placeholder.
async function folderField(page, { nav, workspace, field }) {
  await goTo(page, nav);
  const box = page.locator(`[data-workspace="${workspace}"]`).getByRole('textbox', { name: field, exact: true });
  await box.waitFor();
  return box.evaluate((el) => ({
    hint: document.getElementById(el.getAttribute('aria-describedby') ?? '')?.textContent ?? null,
    placeholder: el.getAttribute('placeholder'),
  }));
}

// settings.json naming `folder` as the default, made before the core starts;
// `keep` leaves the folder in place, otherwise it is gone by then.
function savedDefault(folderOf, keep) {
  return (sandbox) => {
    const folder = folderOf(sandbox);
    if (keep) mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(sandbox.appData, 'settings.json'), JSON.stringify({ defaultOutputDirectory: folder }, null, 2));
  };
}

const chosenOf = (sandbox) => path.join(sandbox.work, 'chosen exports');

const CASES = [
  {
    name: 'with a default folder set, the hints and placeholders name it',
    keep: true,
    expect: (sandbox) => {
      const folder = chosenOf(sandbox);
      return { folder, hint: hintAt(folder), placeholder: () => `Leave empty to save to ${folder}` };
    },
  },
  {
    name: 'with the default folder removed since, the hints and placeholders name Downloads/Kelvaro',
    keep: false,
    expect: (sandbox) => ({
      folder: path.join(sandbox.home, 'Downloads', 'Kelvaro'),
      hint: DOWNLOADS_HINT,
      placeholder: (p) => p.placeholder,
    }),
  },
];

for (const c of CASES) {
  e2e(c.name, { beforeStart: savedDefault(chosenOf, c.keep) }, async (app) => {
    const { page, sandbox } = app;
    const want = c.expect(sandbox);
    for (const p of PAGES) {
      const shown = await folderField(page, p);
      assert.equal(shown.hint, want.hint, `${p.nav}: hint`);
      const placeholder = p.placeholder === null ? null : want.placeholder(p);
      assert.equal(shown.placeholder, placeholder, `${p.nav}: placeholder`);
    }

    // The core plans the web video download into that very folder.
    await goTo(page, 'Web Video');
    const form = page.locator('[data-workspace="network"]');
    await form.getByRole('textbox', { name: 'Video URL' }).fill('http://127.0.0.1:9/clip.mp4');
    await until(async () => {
      const text = (await form.textContent()) ?? '';
      return text.includes(`-P '${want.folder}'`) || text.includes(`-P ${want.folder} `);
    }, `the preview writes into ${want.folder}`);

    if (c.keep) {
      // Removed while the page runs: shown again, the pages follow the core.
      rmSync(want.folder, { recursive: true });
      await goTo(page, 'Tasks');
      for (const p of PAGES) {
        await until(async () => (await folderField(page, p)).hint === DOWNLOADS_HINT, `${p.nav} names Downloads/Kelvaro again`);
        assert.equal((await folderField(page, p)).placeholder, p.placeholder, `${p.nav}: placeholder`);
      }
    }
  });
}
