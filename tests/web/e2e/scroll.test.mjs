// The page area is one scrolling element: a page reached from the sidebar
// (or a settings page reached by its tab) starts at its top, so the Tasks
// page always opens with its newest task in view; the media page's own tabs
// keep the offset they were left at.

import assert from 'node:assert/strict';

import { e2e, until } from '../harness/app.mjs';
import { MINUTE, iso, seedTasks, taskRecord } from '../harness/seed.mjs';
import { goTo } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

// A window low enough that every page here scrolls.
const viewport = { width: 1280, height: 420 };

// Forty finished tasks of an earlier run, the newest last.
const tasks = Array.from({ length: 40 }, (_, i) =>
  taskRecord({
    title: `scroll clip ${String(i + 1).padStart(2, '0')}`,
    status: 'success',
    createdAt: iso((40 - i) * MINUTE),
    finishedAt: iso((40 - i) * MINUTE - 1000),
    exitCode: 0,
  }));
const newest = tasks[tasks.length - 1];

const surface = (page) => page.locator('main.workspace-surface');
const offset = (page) => surface(page).evaluate((m) => m.scrollTop);
const room = (page) => surface(page).evaluate((m) => m.scrollHeight - m.clientHeight);
async function scrollTo(page, top) {
  await surface(page).evaluate((m, y) => { m.scrollTop = y; }, top);
  await until(async () => Math.abs((await offset(page)) - top) < 2, `the page area scrolled to ${top}`);
}
// Waits until the page area can scroll at least `px`, so an offset kept from
// the previous page would show.
const roomFor = (page, px, what) => until(async () => (await room(page)) >= px, `${what} is taller than the window by ${px} px`);
const selected = (tab) => until(async () => (await tab.getAttribute('aria-selected')) === 'true', 'the tab is selected');

e2e('a page reached from the sidebar starts at its top; the media tabs keep their place',
  { viewport, beforeStart: (sandbox) => seedTasks(sandbox, tasks) },
  async (app) => {
    const { page } = app;
    const newestTitle = page.locator(`[id="task-title-${newest.id}"]`);
    await newestTitle.waitFor();
    await roomFor(page, 600, 'the Tasks page');

    // Scrolled far down the task list, then to Web Video: it opens at its top.
    await scrollTo(page, 600);
    await goTo(page, 'Web Video');
    await roomFor(page, 120, 'the Web Video page');
    assert.equal(await offset(page), 0, 'Web Video opened at the offset the Tasks page was left at');

    // Back on Tasks after scrolling Web Video: the newest task is in view.
    await scrollTo(page, 120);
    await goTo(page, 'Tasks');
    await newestTitle.waitFor();
    assert.equal(await offset(page), 0, 'the Tasks page opened scrolled');
    const inView = await newestTitle.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const area = document.querySelector('main.workspace-surface').getBoundingClientRect();
      return box.top >= area.top && box.bottom <= area.bottom;
    });
    assert.ok(inView, 'the newest task is in view');

    // The media page's own tabs keep the offset; reaching it starts at its top.
    await scrollTo(page, 250);
    await goTo(page, 'Media Tools');
    await page.getByRole('tablist').first().waitFor();
    await roomFor(page, 120, 'the media page');
    assert.equal(await offset(page), 0, 'the media page opened scrolled');
    // Scrolled a little, with the tabs still in view, as a person clicks them.
    await scrollTo(page, 20);
    const second = page.getByRole('tablist').first().getByRole('tab').nth(1);
    // Clicked where it shows, as a person does: the locator's own click
    // may scroll the page area to bring the tab into view first.
    const box = await second.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await selected(second);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await offset(page), 20, 'a media tab moved the page area');

    // Settings pages reached by their tabs start at their top as well.
    await goTo(page, EN.settings);
    const settingsTab = (name) => page.getByRole('tab', { name: new RegExp(`^${name}`) });
    await settingsTab('Dependencies').click();
    await selected(settingsTab('Dependencies'));
    await roomFor(page, 200, 'the Dependencies page');
    await scrollTo(page, 12);
    await settingsTab('About').click();
    await selected(settingsTab('About'));
    await roomFor(page, 12, 'the About page');
    assert.equal(await offset(page), 0, 'the About page opened at the Dependencies offset');
  });

// A page chosen in the sidebar takes the keyboard's focus, as a single-page
// application moves it: Page Down and End scroll it down, Home takes it back
// to its top, and Tab goes on into the page. The General settings page scrolls
// inside itself. Each key is pressed once the scroll of the one before has
// come to rest, as a person reads before pressing on: a key pressed while
// a smooth scroll still runs may leave the page short of where it asked.
e2e('the keys scroll a page chosen in the sidebar, and Tab goes on into it',
  { viewport, beforeStart: (sandbox) => seedTasks(sandbox, tasks) },
  async (app) => {
    const { page } = app;
    await page.locator(`[id="task-title-${newest.id}"]`).waitFor();
    for (const { label, scroller } of [
      { label: 'Music', scroller: 'main.workspace-surface' },
      { label: 'Web Video', scroller: 'main.workspace-surface' },
      { label: 'Tasks', scroller: 'main.workspace-surface' },
      { label: EN.settings, scroller: '.general-settings-scroll' },
    ]) {
      await goTo(page, label);
      const area = page.locator(scroller);
      await area.waitFor();

      await until(async () => area.evaluate((e) => e.scrollHeight - e.clientHeight > 40), `${label} is taller than the window`);
      // The offset once it has stayed the same for five frames.
      const atRest = () => area.evaluate((e) => new Promise((resolve) => {
        let last = e.scrollTop, still = 0;
        const frame = () => {
          still = e.scrollTop === last ? still + 1 : 0;
          last = e.scrollTop;
          if (still >= 5) resolve(last);
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }));
      const top = () => area.evaluate((e) => e.scrollTop);
      // A key, then the page where it asked, at rest.
      const press = async (key, there, what) => {
        await page.keyboard.press(key);
        await until(there, what).catch(async (e) => {
          e.message += ` (${await area.evaluate((el) => `${el.scrollTop} of ${el.scrollHeight - el.clientHeight}, focus ${document.activeElement?.tagName}`)})`;
          throw e;
        });
        await atRest();
        assert.ok(await there(), what);
      };
      assert.equal(await atRest(), 0, `${label} opened scrolled`);
      await press('PageDown', async () => (await top()) > 0, `Page Down scrolled ${label}`);
      // Further down, or at the foot already (the task list mounts its rows
      // as they come into view, and its foot moves as they are measured).
      const pageDown = await top();
      const further = () => area.evaluate((e, y) => e.scrollTop > y || e.scrollTop >= e.scrollHeight - e.clientHeight - 1, pageDown);
      await press('End', further, `End took ${label} further down`);
      await press('Home', async () => (await top()) === 0, `Home took ${label} back to its top`);
      await page.keyboard.press('Tab');
      const inside = await page.evaluate(() => document.activeElement?.closest('main') !== null);
      assert.ok(inside, `Tab on ${label} left the page area`);
    }
  });
