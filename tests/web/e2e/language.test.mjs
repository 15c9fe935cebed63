// The page language: chosen on the General page (texts and the document's
// lang change at once, the core stores the choice in settings.json), taken
// from settings.json at start, and from the browser for "auto".

import assert from 'node:assert/strict';

import { DEFAULT_STORAGE, e2e } from '../harness/app.mjs';
import { openGeneralSettings } from '../harness/page.mjs';
import { EN, ZH } from '../harness/texts.mjs';

const navNamed = (page, name) => page.getByRole('navigation', { name });
const lang = (page) => page.evaluate(() => document.documentElement.lang);

const openGeneral = (page, settings) =>
  openGeneralSettings(page, { settings, navName: settings === EN.settings ? EN.primaryNav : ZH.primaryNav });

// The language control's options; its group keeps the label "Language" in
// English only, so the Chinese page is reached by the options' own names.
const languageOption = (page, label) =>
  page.getByRole('radiogroup').filter({ has: page.getByRole('radio', { name: 'English', exact: true }) })
    .getByRole('radio', { name: label, exact: true });

e2e('switching to Chinese changes the texts and lang at once and is kept in settings.json', async (app) => {
  const { page } = app;
  assert.equal(await lang(page), 'en');
  await openGeneral(page, EN.settings);
  await languageOption(page, '简体中文').click();

  await navNamed(page, ZH.primaryNav).waitFor();
  await page.waitForFunction(() => document.documentElement.lang === 'zh');
  await navNamed(page, ZH.primaryNav).getByRole('button', { name: new RegExp(`^${ZH.tasks}`) }).waitFor();
  await app.waitForCall('set_language', { where: (a) => a?.language === 'zh' });
  await page.waitForFunction(() => localStorage.getItem('kelvaro:language') === 'zh');
  for (let i = 0; i < 300 && app.readSettings()?.language !== 'zh'; i++) await page.waitForTimeout(100);
  assert.equal(app.readSettings()?.language, 'zh');

  // The core's choice wins at the next start of the page.
  await app.reload();
  await navNamed(page, ZH.primaryNav).waitFor();
  await page.getByText(ZH.tasksEmpty).waitFor();
  assert.equal(await lang(page), 'zh');

  // And back.
  await openGeneral(page, ZH.settings);
  await languageOption(page, 'English').click();
  await navNamed(page, EN.primaryNav).waitFor();
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  for (let i = 0; i < 300 && app.readSettings()?.language !== 'en'; i++) await page.waitForTimeout(100);
  assert.equal(app.readSettings()?.language, 'en');
});

e2e('local storage serves the first paint only; the settings file then decides',
  { settings: { language: 'en' }, storage: { ...DEFAULT_STORAGE, 'kelvaro:language': 'zh' }, navigate: false },
  async (app) => {
    const { page, headless } = app;
    // Hold the core's settings back until the first paint has been seen.
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    app.answer('app_settings', async () => {
      await gate;
      return headless.invoke('app_settings');
    });
    await app.open('/');
    await navNamed(page, ZH.primaryNav).waitFor();
    assert.equal(await lang(page), 'zh');
    release();
    await navNamed(page, EN.primaryNav).waitFor();
    assert.equal(await lang(page), 'en');
    assert.equal(await app.storageItem('kelvaro:language'), 'en');
  });

for (const [locale, expected] of [['zh-CN', 'zh'], ['zh-TW', 'zh'], ['en-GB', 'en'], ['de-DE', 'en']]) {
  e2e(`"auto" follows the browser language ${locale}`, { locale, settings: { language: 'auto' } }, async (app) => {
    const { page } = app;
    await navNamed(page, expected === 'zh' ? ZH.primaryNav : EN.primaryNav).waitFor();
    await page.waitForFunction((l) => document.documentElement.lang === l, expected);
  });
}

e2e('a language change the core refuses is undone on the page', async (app) => {
  const { page } = app;
  app.answer('set_language', () => { throw new Error('settings file is read-only'); });
  await openGeneral(page, EN.settings);
  await languageOption(page, '简体中文').click();
  await page.getByText('Failed to save: settings file is read-only').waitFor();
  await navNamed(page, EN.primaryNav).waitFor();
  assert.equal(await lang(page), 'en');
  assert.equal(await languageOption(page, 'English').getAttribute('aria-checked'), 'false', 'the control returns to "System"');
  assert.equal(await languageOption(page, 'System').getAttribute('aria-checked'), 'true');
  assert.notEqual(app.readSettings()?.language, 'zh', 'the refused choice is not in settings.json');
});
