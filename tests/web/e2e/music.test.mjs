// Music search and download from end to end: the page searches through the
// real core and adapter script, with a stand-in musicdl package in a venv
// found through the musicdl launcher on PIPX_BIN_DIR; two hits are picked
// and downloaded as one task that reaches Completed. Without musicdl, the
// error of a search comes into view.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { REPO, e2e, until } from '../harness/app.mjs';
import { goTo } from '../harness/page.mjs';
import { EN, ZH } from '../harness/texts.mjs';

// A venv without pip that sees the stand-in package, and a pipx-style
// launcher naming its interpreter.
function installFakeMusicdl(sandbox) {
  const venv = path.join(sandbox.root, 'musicdl-venv');
  execFileSync('python3', ['-m', 'venv', '--without-pip', venv]);
  const python = path.join(venv, 'bin', 'python');
  const site = execFileSync(python, ['-c', 'import site; print(site.getsitepackages()[0])'], { encoding: 'utf8' }).trim();
  writeFileSync(path.join(site, 'kelvaro-fake-musicdl.pth'), path.join(REPO, 'tests', 'features', 'music', 'fake_musicdl') + '\n');
  const launcher = path.join(sandbox.bin, 'musicdl');
  writeFileSync(launcher, `#!${python}\nimport sys\nfrom musicdl.musicdl import main\nsys.exit(main())\n`);
  chmodSync(launcher, 0o755);
  sandbox.env.PIPX_BIN_DIR = sandbox.bin;
}

e2e('a music search shows its hits, two of them download as one task that completes', {
  timeout: 120_000,
  beforeStart: installFakeMusicdl,
}, async (app) => {
  const { page } = app;
  const out = path.join(app.sandbox.work, 'music');
  mkdirSync(out, { recursive: true });

  await goTo(page, 'Music');
  const form = page.locator('[data-workspace="music"]');
  await form.getByRole('textbox', { name: 'Keyword' }).fill('sunrise');
  await form.getByRole('textbox', { name: 'Download directory' }).fill(out);
  await form.getByRole('button', { name: 'Start Search' }).click();

  // Five default sources, five hits each.
  const first = form.getByRole('checkbox', { name: 'sunrise 1 · Fake Singer · Migu Music' });
  await first.waitFor({ timeout: 60_000 });
  const call = await app.waitForCall('musicdl_search');
  assert.equal(call.args.request.keyword, 'sunrise');
  assert.equal(call.args.request.outputDirectory, out);

  await first.click();
  await form.getByRole('checkbox', { name: 'sunrise 2 · Fake Singer · QQ Music' }).click();
  await form.getByRole('button', { name: 'Download selected' }).click();
  await page.getByText('Selected music added to the task queue', { exact: true }).waitFor();
  const download = await app.waitForCall('musicdl_download');
  assert.equal(download.args.indices.length, 2);
  assert.equal(download.args.form.keyword, 'sunrise');

  await goTo(page, 'Tasks');
  const card = page.locator('.task-card-slot').first();
  await until(async () => (await card.ariaSnapshot()).includes(`"${EN.status.success} `), 'the task shows Completed', 60_000);
  const files = readdirSync(out);
  assert.equal(files.length, 2, `files: ${files}`);
  assert.ok(files.some((f) => f.startsWith('sunrise 1 - MiguMusicClient')), `files: ${files}`);
  assert.ok(files.some((f) => f.startsWith('sunrise 2 - QQMusicClient')), `files: ${files}`);
});

// Whether all of an element is in sight in the page area: inside the
// page area's box, and each of its corners shows the element itself, not
// the sticky toolbar (a notice that passes over it does not count).
const wholeInSight = (locator) => locator.evaluate((element) => {
  const area = element.closest('main').getBoundingClientRect();
  const r = element.getBoundingClientRect();
  const inside = r.top >= area.top && r.bottom <= area.bottom && r.left >= area.left && r.right <= area.right;
  const corners = [[r.left + 2, r.top + 2], [r.right - 2, r.top + 2], [r.left + 2, r.bottom - 2], [r.right - 2, r.bottom - 2]];
  return inside && corners.every(([x, y]) => {
    const hit = document.elementFromPoint(x, y);
    return element.contains(hit) || !!hit?.closest('[data-sonner-toaster]');
  });
});

for (const [language, texts] of [
  ['en', {
    nav: EN.primaryNav, music: 'Music', keyword: 'Keyword', start: 'Start Search',
    message: 'musicdl is not installed. Please follow the instructions on the page to install it first',
  }],
  ['zh', {
    nav: ZH.primaryNav, music: '音乐', keyword: '关键词', start: '开始搜索',
    message: '未安装 musicdl，请先按照页面提示安装',
  }],
]) {
  e2e(`Start Search without musicdl brings the core's message into view (${language})`, { settings: { language } }, async (app) => {
    const { page } = app;
    await goTo(page, texts.music, texts.nav);
    const form = page.locator('[data-workspace="music"]');
    await form.getByRole('textbox', { name: texts.keyword }).fill('sunrise');
    await form.getByRole('button', { name: texts.start }).click();
    const message = form.getByRole('alert').getByText(texts.message, { exact: true });
    await message.waitFor({ timeout: 30_000 });
    assert.equal((await app.waitForCall('musicdl_search')).args.request.keyword, 'sunrise');
    assert.ok(await wholeInSight(message), 'the message is in sight');
  });
}
