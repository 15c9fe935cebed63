// Start-up, navigation, the collapsible sidebar and the start-up tips.

import assert from 'node:assert/strict';

import { DEFAULT_STORAGE, e2e } from '../harness/app.mjs';
import { goTo } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

const nav = (page) => page.getByRole('navigation', { name: EN.primaryNav });
const entry = (page, label) => nav(page).getByRole('button', { name: new RegExp(`^${label}`) });
const current = (page) => nav(page).locator('[aria-current="page"]');

e2e('start-up opens on the Tasks page and the sidebar moves between the sections', async (app) => {
  const { page } = app;
  // A fresh data directory: the Tasks page with its empty text.
  await page.getByText(EN.tasksEmpty).waitFor();

  // Every entry in display order, then Settings in the foot.
  const names = await nav(page).getByRole('button').evaluateAll((els) =>
    els.map((e) => (e.getAttribute('aria-label') || e.textContent || '').trim()));
  const order = [...EN.nav, EN.settings].map((label) => names.findIndex((n) => n.startsWith(label)));
  assert.ok(order.every((i) => i >= 0), `sidebar entries: ${JSON.stringify(names)}`);
  assert.deepEqual([...order].sort((a, b) => a - b), order, `sidebar order: ${JSON.stringify(names)}`);
  assert.match(await current(page).innerText(), /Tasks/);

  for (const label of [...EN.nav.slice(1), EN.settings, 'Tasks']) {
    await goTo(page, label);
    await page.waitForFunction(
      ([navName, l]) => {
        const n = document.querySelector(`nav[aria-label="${navName}"]`);
        const cur = n?.querySelector('[aria-current="page"]');
        return !!cur && (cur.getAttribute('aria-label') || cur.textContent || '').trim().startsWith(l);
      },
      [EN.primaryNav, label],
    );
    assert.equal(await current(page).count(), 1, `one current entry after choosing ${label}`);
  }
  // Back on Tasks, the empty list shows again.
  await page.getByText(EN.tasksEmpty).waitFor();

  // Settings opens on General the first time.
  await goTo(page, EN.settings);
  await page.getByRole('tab', { name: EN.general, selected: true }).waitFor();
});

e2e('the collapsed sidebar is 64 px wide, keeps its state across a reload, and says so', async (app) => {
  const { page } = app;
  const toggle = page.getByRole('button', { name: EN.sidebarToggle });
  const width = () => nav(page).evaluate((n) => n.getBoundingClientRect().width);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(Math.round(await width()), 240);

  await toggle.click();
  await page.waitForFunction((name) => Math.round(document.querySelector(`nav[aria-label="${name}"]`).getBoundingClientRect().width) === 64, EN.primaryNav);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await app.storageItem('kelvaro:sidebar-collapsed'), '1');
  // The entries stay usable by name while collapsed.
  await entry(page, 'Web Video').click();
  await page.waitForFunction(() => !!document.querySelector('[aria-current="page"]'));

  await app.reload();
  await app.ready();
  assert.equal(Math.round(await width()), 64);
  assert.equal(await page.getByRole('button', { name: EN.sidebarToggle }).getAttribute('aria-expanded'), 'false');

  await page.getByRole('button', { name: EN.sidebarToggle }).click();
  await page.waitForFunction((name) => Math.round(document.querySelector(`nav[aria-label="${name}"]`).getBoundingClientRect().width) === 240, EN.primaryNav);
  assert.equal(await app.storageItem('kelvaro:sidebar-collapsed'), '0');
});

e2e('a stored sidebar value other than "1" counts as expanded',
  { storage: { ...DEFAULT_STORAGE, 'kelvaro:sidebar-collapsed': 'true' } },
  async (app) => {
    assert.equal(Math.round(await nav(app.page).evaluate((n) => n.getBoundingClientRect().width)), 240);
  });

e2e('the start-up tips page by their buttons, and "Don\'t show again" keeps them away',
  { storage: {} },
  async (app) => {
    const { page } = app;
    const dialog = page.getByRole('dialog', { name: EN.tipsTitle });
    await dialog.waitFor();
    const prev = dialog.getByRole('button', { name: EN.tipsPrev });
    const next = dialog.getByRole('button', { name: EN.tipsNext });
    assert.ok(await prev.isDisabled(), 'no previous tip on the first slide');
    assert.equal(await dialog.getByRole('button', { name: EN.tipsDismiss }).count(), 0);

    // Escape on the second slide closes for this run only.
    await next.click();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await app.storageItem('kelvaro:startup-tips-dismissed'), null);

    await app.reload();
    await dialog.waitFor();
    assert.ok(await prev.isDisabled(), 'the tips start again from the first slide');
    await next.click();
    await next.click();
    assert.ok(await next.isDisabled(), 'no next tip on the last slide');
    await dialog.getByRole('button', { name: EN.tipsDismiss }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await app.storageItem('kelvaro:startup-tips-dismissed'), '1');

    await app.reload();
    await app.ready();
    await page.getByText(EN.tasksEmpty).waitFor();
    assert.equal(await dialog.count(), 0, 'dismissed tips do not come back');
  });

e2e('Settings shows an empty page area until the settings have arrived', { navigate: false }, async (app) => {
  const { page, headless } = app;
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  app.answer('app_settings', async () => {
    await gate;
    return headless.invoke('app_settings');
  });
  await app.open('/');
  await app.ready();
  await goTo(page, EN.settings);
  await page.waitForTimeout(300);
  assert.equal(await page.getByRole('tablist').count(), 0, 'no settings page before the settings');
  assert.equal((await page.locator('main').innerText()).trim(), '');
  release();
  await page.getByRole('tab', { name: EN.general, selected: true }).waitFor();
});
