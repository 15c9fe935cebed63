// Start-up, navigation, the collapsible sidebar and the start-up tips.

import assert from 'node:assert/strict';

import { DEFAULT_STORAGE, e2e, until } from '../harness/app.mjs';
import { goTo } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

const nav = (page) => page.getByRole('navigation', { name: EN.primaryNav });
const entry = (page, label) => nav(page).getByRole('button', { name: new RegExp(`^${label}`) });
const current = (page) => nav(page).locator('[aria-current="page"]');

// The notices on screen and every sidebar button whose box meets one of
// them (a notice's own box or that of anything in it, its close button too),
// read in one go.
const noticesOverSidebar = (page) => page.evaluate((navName) => {
  const notices = [...document.querySelectorAll('[data-sonner-toast]')].filter((n) => n.dataset.visible !== 'false');
  const boxes = notices.flatMap((n) => [n, ...n.querySelectorAll('*')]).map((e) => e.getBoundingClientRect());
  const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const buttons = [...document.querySelector(`nav[aria-label="${navName}"]`).querySelectorAll('button')];
  return {
    notices: notices.length,
    covered: buttons.filter((b) => boxes.some((box) => meets(b.getBoundingClientRect(), box))).map((b) => b.getAttribute('aria-label')),
  };
}, EN.primaryNav);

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

// Aria2 Download asks the tracker-list origin (a closed port here) at each
// visit, and an error notice says so: a notice that shows while the user
// goes on to Settings.
for (const collapsed of [false, true]) {
  e2e(`notices stand beside the ${collapsed ? 'collapsed' : 'expanded'} sidebar, and Settings opens on a click while one shows`,
    { storage: { ...DEFAULT_STORAGE, 'kelvaro:sidebar-collapsed': collapsed ? '1' : '0' } },
    async (app) => {
      const { page } = app;
      await page.waitForFunction(([name, width]) =>
        Math.round(document.querySelector(`nav[aria-label="${name}"]`).getBoundingClientRect().width) === width,
      [EN.primaryNav, collapsed ? 64 : 240]);
      const notice = page.locator('[data-sonner-toast].kelvaro-notice-error');
      // A click lands where the pointer is, as a person's does, whatever
      // lies over the entry; the page notes whether a notice showed then.
      const clickSettings = async () => {
        await page.evaluate(() => {
          window.__noticesAtClick = null;
          document.addEventListener('pointerdown', () => {
            window.__noticesAtClick = document.querySelectorAll('[data-sonner-toast]').length;
          }, { capture: true, once: true });
        });
        const box = await entry(page, EN.settings).boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        return page.evaluate(() => window.__noticesAtClick);
      };
      // An error notice lasts 10 s; should a loaded machine take longer
      // from the notice to the click, the visit is made again.
      for (let attempt = 1; ; attempt++) {
        await entry(page, 'Aria2 Download').click();
        await notice.first().waitFor({ timeout: 30_000 });
        const seen = await noticesOverSidebar(page);
        assert.ok(seen.notices > 0);
        assert.deepEqual(seen.covered, [], 'sidebar buttons under a notice');
        const notices = await clickSettings();
        await until(async () => /^Settings/.test(await current(page).getAttribute('aria-label')), 'Settings is the current page');
        await page.getByRole('tab', { name: EN.general, selected: true }).waitFor();
        if (notices > 0) break;
        assert.ok(attempt < 3, 'the notice was gone at every click');
      }
    });
}
