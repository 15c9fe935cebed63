// Tasks that run while the page looks: submitted through the web video
// commands and run by a slow stand-in for yt-dlp, followed through
// task-event, and acted on from their cards (cancel, move to the head of
// the queue).

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { e2e, until } from '../harness/app.mjs';
import { installSlowYtDlp, networkIntent } from '../harness/fake-tools.mjs';
import { sidebarEntry } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

const titleButton = (page, id) => page.locator(`[id="task-title-${id}"]`);
const card = (page, id) => page.locator('.task-card-slot').filter({ has: titleButton(page, id) });
const shownStatus = async (page, id) => {
  const snap = await titleButton(page, id).ariaSnapshot().catch(() => '');
  return Object.entries(EN.status).find(([, label]) => snap.includes(`"${label} `))?.[0];
};

async function submit(app, n) {
  const out = path.join(app.sandbox.work, 'downloads');
  mkdirSync(out, { recursive: true });
  const { taskId } = await app.headless.invoke('network_submit', {
    intent: networkIntent({ url: `http://127.0.0.1:9/clip-${n}.mp4`, outputDirectory: out }),
  });
  return taskId;
}

const statuses = async (app) =>
  Object.fromEntries((await app.headless.invoke('tasks_snapshot')).map((t) => [t.id, t.status]));

{
  let fake;
  e2e('a running task shows live progress and is canceled from its card',
    { beforeStart: (sandbox) => { fake = installSlowYtDlp(sandbox); } },
    async (app) => {
      const { page } = app;
      const id = await submit(app, 1);
      await until(async () => (await shownStatus(page, id)) === 'running', 'the card shows Running');

      // The sidebar shows the active task as a pill, and as a dot when collapsed.
      const tasksEntry = sidebarEntry(page, 'Tasks · 1 active task');
      await tasksEntry.getByTestId('nav-status-pill').filter({ hasText: '1' }).waitFor();
      await page.getByRole('button', { name: EN.sidebarToggle }).click();
      await tasksEntry.getByTestId('nav-status-dot').waitFor();
      assert.equal(await tasksEntry.getByTestId('nav-status-pill').count(), 0);
      await page.getByRole('button', { name: EN.sidebarToggle }).click();

      // Progress values of the running tool reach the card's bar.
      const bar = card(page, id).getByRole('progressbar');
      await until(async () => Number(await bar.getAttribute('aria-valuenow')) >= 2, 'progress of at least 2 %');

      // The command line in the details is the core's preview of the task.
      await titleButton(page, id).click();
      await card(page, id).getByText(/^yt-dlp .*http:\/\/127\.0\.0\.1:9\/clip-1\.mp4/).waitFor();

      await card(page, id).getByRole('button', { name: EN.cancelTask, exact: true }).click();
      await until(async () => (await shownStatus(page, id)) === 'canceled', 'the card shows Canceled');
      assert.equal((await statuses(app))[id], 'canceled');
      await until(() => fake.alive().length === 0, 'the canceled yt-dlp is gone', 10_000);
      assert.equal(await card(page, id).getByRole('button', { name: EN.cancelTask, exact: true }).count(), 0);
    });
}

{
  e2e('a queued task moved to the head of the queue starts before the others',
    { timeout: 120_000, beforeStart: (sandbox) => { installSlowYtDlp(sandbox); } },
    async (app) => {
      const { page } = app;
      const pools = await app.headless.invoke('pool_definitions');
      const capacity = pools.find((p) => p.pool === 'download').capacity;
      const ids = [];
      for (let n = 1; n <= capacity + 2; n++) ids.push(await submit(app, n));
      const running = ids.slice(0, capacity);
      const [firstQueued, lastQueued] = ids.slice(capacity);
      await until(async () => (await shownStatus(page, lastQueued)) === 'queued', 'the last task shows Queued');
      for (const id of running) await until(async () => (await shownStatus(page, id)) === 'running', `task ${id} running`);

      // The pool counts queued tasks too, and is full.
      await page.getByText(`${capacity + 2}/${capacity}`).waitFor();

      await titleButton(page, lastQueued).click();
      await card(page, lastQueued).getByRole('button', { name: 'Move to the top of the queue' }).click();
      await app.waitForCall('task_promote', { where: (a) => a?.taskId === lastQueued });

      await card(page, running[0]).getByRole('button', { name: EN.cancelTask, exact: true }).click();
      await until(async () => (await shownStatus(page, lastQueued)) === 'running', 'the promoted task runs');
      const now = await statuses(app);
      assert.equal(now[lastQueued], 'running');
      assert.equal(now[firstQueued], 'queued', 'the task that was first in the queue waits');
    });
}
