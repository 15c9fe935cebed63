// The close guard: a close request with active tasks is held back; Cancel
// and Minimize keep the tasks running, "Exit anyway" has the core stop them
// and end the process; with nothing active the window closes at once.
// Tasks are real submissions through the web video commands, run by a slow
// stand-in for yt-dlp.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { e2e, until } from '../harness/app.mjs';
import { installSlowYtDlp, networkIntent } from '../harness/fake-tools.mjs';
import { MINUTE, iso, seedTasks, taskRecord } from '../harness/seed.mjs';
import { sidebarEntry } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

const guard = (page) => page.getByRole('dialog', { name: EN.closeGuardTitle });

async function submitSlowTasks(app, count) {
  const out = path.join(app.sandbox.work, 'downloads');
  mkdirSync(out, { recursive: true });
  const ids = [];
  for (let n = 1; n <= count; n++) {
    const answer = await app.headless.invoke('network_submit', {
      intent: networkIntent({ url: `http://127.0.0.1:9/clip-${n}.mp4`, outputDirectory: out }),
    });
    ids.push(answer.taskId);
  }
  // Both run (the download pool takes 3) and the page shows them running.
  for (const id of ids) {
    await app.page.locator(`[id="task-title-${id}"]`).waitFor();
    await until(async () => (await app.page.locator(`[id="task-title-${id}"]`).ariaSnapshot()).includes(EN.status.running),
      `task ${id} shown as running`);
  }
  return ids;
}

e2e('with no active task a close request destroys the window at once', {
  beforeStart: (sandbox) => seedTasks(sandbox, [
    taskRecord({ title: 'finished', status: 'success', createdAt: iso(2 * MINUTE) }),
    taskRecord({ title: 'left running', status: 'running', createdAt: iso(MINUTE), startedAt: iso(MINUTE) }),
  ]),
}, async (app) => {
  await app.page.locator('[id^="task-title-"]').first().waitFor();
  await app.emitHostEvent('window:close-requested', null);
  await app.waitForCall('window.destroy');
  assert.equal(await guard(app.page).count(), 0);
});

{
  let fake;
  e2e('the close guard keeps two running tasks on Cancel and Minimize, and Exit anyway ends them and the core',
    { timeout: 120_000, beforeStart: (sandbox) => { fake = installSlowYtDlp(sandbox); } },
    async (app) => {
      const { page, headless } = app;
      const ids = await submitSlowTasks(app, 2);
      assert.equal(fake.alive().length, 2);
      // The sidebar counts them on the Tasks entry.
      const tasksEntry = sidebarEntry(page, 'Tasks · 2 active tasks');
      await tasksEntry.waitFor();
      assert.equal(await tasksEntry.getByTestId('nav-status-pill').innerText(), '2');

      // Cancel: the dialog closes, the window stays, the tasks go on.
      await app.emitHostEvent('window:close-requested', null);
      await guard(page).waitFor();
      assert.ok((await guard(page).innerText()).includes(EN.closeGuardDescription(2)));
      await guard(page).getByRole('button', { name: EN.closeGuardCancel, exact: true }).click();
      await guard(page).waitFor({ state: 'hidden' });
      // Escape acts as Cancel.
      await app.emitHostEvent('window:close-requested', null);
      await guard(page).waitFor();
      await page.keyboard.press('Escape');
      await guard(page).waitFor({ state: 'hidden' });

      // Minimize: the window is minimized, the tasks go on.
      await app.emitHostEvent('window:close-requested', null);
      await guard(page).getByRole('button', { name: EN.closeGuardMinimize }).click();
      await app.waitForCall('window.minimize');
      await guard(page).waitFor({ state: 'hidden' });
      assert.equal(app.callsOf('window.destroy').length, 0);
      const running = (await headless.invoke('tasks_snapshot')).filter((t) => ids.includes(t.id) && t.status === 'running');
      assert.equal(running.length, 2);
      assert.equal(fake.alive().length, 2);

      // Exit anyway: the other buttons are disabled at once, the core stops
      // the tasks and ends with code 0.
      await app.emitHostEvent('window:close-requested', null);
      await guard(page).getByRole('button', { name: EN.closeGuardExit }).click();
      assert.ok(await guard(page).getByRole('button', { name: EN.closeGuardCancel, exact: true }).isDisabled());
      assert.ok(await guard(page).getByRole('button', { name: EN.closeGuardMinimize }).isDisabled());
      await app.waitForCall('shutdown_app');
      const status = await Promise.race([
        headless.exited,
        new Promise((r) => setTimeout(() => r('still running'), 15_000)),
      ]);
      assert.deepEqual(status, { code: 0, signal: null }, 'the core ends within its shutdown time');
      await until(() => fake.alive().length === 0, 'no yt-dlp left running', 10_000);
      assert.equal(app.callsOf('window.destroy').length, 0, 'a successful shutdown needs no destroy');
    });
}

{
  e2e('a failing shutdown_app destroys the window',
    { beforeStart: (sandbox) => { installSlowYtDlp(sandbox); } },
    async (app) => {
      await submitSlowTasks(app, 1);
      app.answer('shutdown_app', () => { throw new Error('the core cannot shut down'); });
      await app.emitHostEvent('window:close-requested', null);
      await guard(app.page).getByRole('button', { name: EN.closeGuardExit }).click();
      await app.waitForCall('window.destroy');
    });
}
