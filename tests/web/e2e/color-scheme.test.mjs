// The colour scheme is right from the first paint, before the bundle runs
// (the inline script of the entry page under the page's security policy),
// and the bundle then settles on the stored or legacy choice.

import assert from 'node:assert/strict';

import { DEFAULT_STORAGE, e2e } from '../harness/app.mjs';
import { openGeneralSettings } from '../harness/page.mjs';

const DARK_BACKGROUND = '#1d1d20';
const LIGHT_BACKGROUND = '#f5f5f7';

// Loads the page with its script bundle held back, reads what the first
// paint shows, then lets the bundle run and reads the settled state.
async function loadWithBundleHeld(app) {
  const { page } = app;
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const bundle = /\/assets\/[^/]+\.js(\?.*)?$/;
  const hold = async (route) => {
    await gate;
    await route.continue().catch(() => {});
  };
  await page.route(bundle, hold);
  try {
    await page.goto(app.url('/'), { waitUntil: 'commit' });
    await page.waitForFunction(
      () => document.readyState !== 'loading'
        && getComputedStyle(document.documentElement).getPropertyValue('--background').trim() !== '',
      null,
      { timeout: 20_000 },
    );
    const first = await page.evaluate(() => ({
      dark: document.documentElement.classList.contains('dark'),
      background: getComputedStyle(document.documentElement).getPropertyValue('--background').trim().toLowerCase(),
      rendered: document.getElementById('root')?.childElementCount ?? -1,
    }));
    release();
    await app.ready();
    const settled = await page.evaluate(() => ({
      dark: document.documentElement.classList.contains('dark'),
      stored: localStorage.getItem('kelvaro:color-scheme'),
    }));
    return { first, settled };
  } finally {
    release();
    await page.unroute(bundle, hold);
  }
}

const CASES = [
  {
    name: 'a stored dark scheme',
    storage: { 'kelvaro:color-scheme': 'dark' },
    system: 'light',
    firstDark: true, settledDark: true, stored: 'dark',
  },
  {
    name: 'only the legacy key says dark: dark at once, then copied to the new key',
    storage: { 'mantine-color-scheme-value': 'dark' },
    system: 'light',
    firstDark: true, settledDark: true, stored: 'dark',
  },
  {
    name: 'an invalid stored value paints light; the bundle then takes the valid legacy key',
    storage: { 'kelvaro:color-scheme': 'purple', 'mantine-color-scheme-value': 'dark' },
    system: 'light',
    firstDark: false, settledDark: true, stored: 'dark',
  },
  {
    name: 'an invalid stored value and no legacy key: light',
    storage: { 'kelvaro:color-scheme': 'purple' },
    system: 'dark',
    firstDark: false, settledDark: false,
  },
  {
    name: '"auto" follows a dark system appearance',
    storage: { 'kelvaro:color-scheme': 'auto' },
    system: 'dark',
    firstDark: true, settledDark: true, stored: 'auto',
  },
  {
    name: 'nothing stored: light even on a dark system',
    storage: {},
    system: 'dark',
    firstDark: false, settledDark: false,
  },
];

e2e('the colour scheme from the first paint', { timeout: 150_000 }, async (app, t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      await app.page.emulateMedia({ colorScheme: c.system });
      await app.setStorage({ ...DEFAULT_STORAGE, ...c.storage });
      const { first, settled } = await loadWithBundleHeld(app);
      assert.equal(first.rendered, 0, 'the bundle must not have run at the first paint');
      assert.equal(first.dark, c.firstDark, 'class "dark" at the first paint');
      assert.equal(first.background, c.firstDark ? DARK_BACKGROUND : LIGHT_BACKGROUND, 'background token at the first paint');
      assert.equal(settled.dark, c.settledDark, 'class "dark" once the bundle runs');
      if (c.stored !== undefined) assert.equal(settled.stored, c.stored);
    });
  }
});

e2e('"auto" follows the system appearance while the page runs and tells the window to follow it',
  { storage: { ...DEFAULT_STORAGE, 'kelvaro:color-scheme': 'auto' } },
  async (app) => {
    const { page } = app;
    const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
    assert.equal(await isDark(), false);
    await app.waitForCall('window.setTheme', { where: (a) => a?.theme === null });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  });

e2e('choosing a scheme on the General page applies it at once and keeps it on the page side', async (app) => {
  const { page } = app;
  await openGeneralSettings(page);
  const theme = page.getByRole('radiogroup', { name: 'Theme' });
  const mark = app.calls.length;

  await theme.getByRole('radio', { name: 'Dark', exact: true }).click();
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  assert.equal(await app.storageItem('kelvaro:color-scheme'), 'dark');
  await app.waitForCall('window.setTheme', { since: mark, where: (a) => a?.theme === 'dark' });

  await theme.getByRole('radio', { name: 'Light', exact: true }).click();
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  await app.waitForCall('window.setTheme', { since: mark, where: (a) => a?.theme === 'light' });
  const toCore = app.calls.slice(mark).filter((c) => !c.cmd.startsWith('window.')).map((c) => c.cmd);
  assert.deepEqual(toCore, [], 'the scheme is not a setting of the core');
  assert.equal(app.readSettings()?.theme, undefined);
});
