// The Tasks page over the history of an earlier run: the core reconciles
// what was left active, the page lists the records with their states,
// splits Today from History, counts them, deletes through the core and
// shows outside text only as text.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { e2e } from '../harness/app.mjs';
import { DAY, MINUTE, iso, seedTasks, taskRecord } from '../harness/seed.mjs';
import { goTo, sidebar } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

const HOSTILE_TITLE = '<img src=x onerror="window.__kelvaroInjected=1"><b>bold</b> clip';

// The earlier run: one task of each kind it can leave behind.
function earlierRun() {
  return {
    runningAtExit: taskRecord({ title: 'clip running at exit', status: 'running', createdAt: iso(9 * MINUTE), startedAt: iso(8 * MINUTE) }),
    queuedAtExit: taskRecord({ title: 'clip queued at exit', status: 'queued', createdAt: iso(7 * MINUTE) }),
    done: taskRecord({ title: 'clip done', status: 'success', createdAt: iso(6 * MINUTE), startedAt: iso(6 * MINUTE), finishedAt: iso(5 * MINUTE), exitCode: 0 }),
    failed: taskRecord({
      title: 'clip failed', status: 'failed', createdAt: iso(5 * MINUTE), startedAt: iso(5 * MINUTE), finishedAt: iso(4 * MINUTE), exitCode: 1,
      argvRedacted: ['--newline', '--proxy', 'http://***@127.0.0.1:8', 'http://127.0.0.1:9/broken.mp4'],
    }),
    canceled: taskRecord({ title: 'clip canceled', status: 'canceled', createdAt: iso(4 * MINUTE), finishedAt: iso(3 * MINUTE) }),
    hostile: taskRecord({ title: HOSTILE_TITLE, status: 'success', createdAt: iso(3 * MINUTE), finishedAt: iso(2 * MINUTE), exitCode: 0 }),
    old: taskRecord({ title: 'clip of last week', status: 'success', createdAt: iso(3 * DAY), finishedAt: iso(3 * DAY - MINUTE), exitCode: 0 }),
  };
}

const titleButton = (page, task) => page.locator(`[id="task-title-${task.id}"]`);
const card = (page, task) => page.locator('.task-card-slot').filter({ has: titleButton(page, task) });

function withEarlierRun() {
  const run = earlierRun();
  return { run, options: { beforeStart: (sandbox) => seedTasks(sandbox, Object.values(run)) } };
}

{
  const { run, options } = withEarlierRun();
  e2e('tasks of an earlier run are listed with their states, counts and pools', options, async (app) => {
    const { page, headless } = app;

    // The core marked what was left active as interrupted at start.
    const snapshot = await headless.invoke('tasks_snapshot');
    const statusOf = Object.fromEntries(snapshot.map((t) => [t.id, t.status]));
    assert.equal(statusOf[run.runningAtExit.id], 'interrupted');
    assert.equal(statusOf[run.queuedAtExit.id], 'interrupted');

    // Each card's title button names its status.
    const expected = [
      [run.runningAtExit, EN.status.interrupted],
      [run.queuedAtExit, EN.status.interrupted],
      [run.done, EN.status.success],
      [run.failed, EN.status.failed],
      [run.canceled, EN.status.canceled],
    ];
    for (const [task, label] of expected) {
      const button = titleButton(page, task);
      await button.waitFor();
      const snap = await button.ariaSnapshot();
      assert.ok(snap.includes(label), `status of "${task.title}" should read ${label}: ${snap}`);
      assert.ok(snap.includes(task.title), snap);
    }

    // Newest first within Today.
    const ids = await page.locator('[id^="task-title-"]').evaluateAll((els) => els.map((e) => e.id.slice('task-title-'.length)));
    const todayOrder = [run.hostile, run.canceled, run.failed, run.done, run.queuedAtExit, run.runningAtExit].map((t) => t.id);
    assert.deepEqual(ids.filter((id) => todayOrder.includes(id)), todayOrder);

    // History starts closed: the old task is not shown until it is opened.
    const oldCard = page.getByRole('button', { name: new RegExp(run.old.title) });
    assert.equal(await oldCard.count(), 0, 'a closed History hides its cards from everyone');
    await page.getByRole('button', { name: new RegExp(`^${EN.history}`) }).click();
    await oldCard.waitFor();

    // Today's statistics: 0 active, 2 interrupted, 4 finished of which 1 failed.
    const stats = await page.locator('main').innerText();
    assert.match(stats, /Active\s+0\b/);
    assert.match(stats, /Interrupted\s+2\b/);
    assert.match(stats, /Finished\s+4\s+1 failed/);

    // Pools: nothing active, so 0 of each capacity.
    const pools = await headless.invoke('pool_definitions');
    for (const p of pools) assert.match(stats, new RegExp(`0\\s*/\\s*${p.capacity}`));

    // Interrupted cards tell whether the task had started; no Cancel for finished tasks.
    await titleButton(page, run.runningAtExit).click();
    await card(page, run.runningAtExit).getByText(EN.interruptedAfterStart).waitFor();
    await titleButton(page, run.queuedAtExit).click();
    await card(page, run.queuedAtExit).getByText(EN.interruptedBeforeStart).waitFor();
    for (const task of [run.runningAtExit, run.done, run.failed, run.canceled]) {
      assert.equal(await card(page, task).getByRole('button', { name: EN.cancelTask, exact: true }).count(), 0);
    }

    // A failed task of an earlier run has no stored lines: only its command line.
    await titleButton(page, run.failed).click();
    await card(page, run.failed).getByText('yt-dlp --newline --proxy http://***@127.0.0.1:8 http://127.0.0.1:9/broken.mp4').waitFor();
  });
}

{
  const { run, options } = withEarlierRun();
  e2e('a title from outside is shown as text, never as markup', options, async (app) => {
    const { page } = app;
    const button = titleButton(page, run.hostile);
    await button.waitFor();
    assert.ok((await button.innerText()).includes(HOSTILE_TITLE));
    assert.equal(await card(page, run.hostile).locator('img, b').count(), 0);
    assert.equal(await page.evaluate(() => window.__kelvaroInjected), undefined);
  });
}

{
  const { run, options } = withEarlierRun();
  e2e('deleting a finished task removes it in the core, says so and focuses its neighbour', options, async (app) => {
    const { page, headless } = app;
    await titleButton(page, run.done).waitFor();
    await card(page, run.done).getByRole('button', { name: EN.deleteTask }).click();
    await page.getByText(EN.deleted(1), { exact: true }).waitFor();
    await titleButton(page, run.done).waitFor({ state: 'detached' });

    const left = (await headless.invoke('tasks_snapshot')).map((t) => t.id);
    assert.ok(!left.includes(run.done.id), 'the core deleted the record');
    assert.equal(left.length, Object.keys(run).length - 1);

    // Focus goes to the next older task.
    const focused = await page.evaluate(() => document.activeElement?.id);
    assert.equal(focused, `task-title-${run.queuedAtExit.id}`);

    // A reload shows the list the core kept.
    await app.reload();
    await app.ready();
    await titleButton(page, run.failed).waitFor();
    assert.equal(await titleButton(page, run.done).count(), 0);
  });
}

{
  const { run, options } = withEarlierRun();
  e2e('a task list whose first load failed loads again when the Tasks page is shown', options, async (app) => {
    const { page } = app;
    // The first snapshot fails (as a core busy at start might); later ones reach the core.
    let failures = 0;
    app.answer('tasks_snapshot', () => {
      failures += 1;
      app.services.delete('tasks_snapshot');
      throw new Error('the task store is not ready');
    });
    const mark = app.calls.length;
    await app.reload();
    await app.ready();
    await app.waitForCall('tasks_snapshot', { since: mark });
    assert.equal(failures, 1);
    await page.getByText(EN.tasksEmpty).waitFor();

    await goTo(page, 'Web Video');
    await goTo(page, 'Tasks');
    await titleButton(page, run.done).waitFor({ timeout: 15_000 });
  });
}

{
  const done = taskRecord({
    title: 'clip with a secret', status: 'success', createdAt: iso(3 * MINUTE), finishedAt: iso(MINUTE), exitCode: 0,
    argvRedacted: ['--newline', '--proxy', 'http://***@127.0.0.1:8', 'http://127.0.0.1:9/clip.mp4'],
  });
  const withOutput = taskRecord({ title: 'clip with output', status: 'success', createdAt: iso(2 * MINUTE), exitCode: 0 });
  const media = taskRecord({ title: 'converted clip', feature: 'media', pool: 'local', tool: 'ffmpeg', status: 'success', createdAt: iso(MINUTE), exitCode: 0 });
  let dirs;
  e2e('export diagnostics saves where the person chose; open output opens the right place', {
    beforeStart: (sandbox) => {
      dirs = { work: `${sandbox.work}/downloads`, out: `${sandbox.work}/videos`, file: `${sandbox.work}/videos/clip.mov` };
      seedTasks(sandbox, [
        { ...done, workingDir: dirs.work },
        { ...withOutput, workingDir: dirs.work, outputPaths: [dirs.out] },
        { ...media, workingDir: dirs.work, outputPaths: [dirs.file] },
      ]);
    },
  }, async (app) => {
    const { page, sandbox } = app;
    const target = `${sandbox.work}/chosen diagnostics.txt`;
    app.answer('dialog.save', () => target);
    await titleButton(page, done).waitFor();

    await card(page, done).getByRole('button', { name: 'Export diagnostics (redacted)' }).click();
    const dialog = await app.waitForCall('dialog.save');
    assert.equal(dialog.args.defaultPath, `Kelvaro-diagnostics-${done.id.slice(0, 8)}.txt`);
    assert.deepEqual(dialog.args.filters, [{ name: 'Text file', extensions: ['txt'] }]);
    await page.getByText('Diagnostics file exported', { exact: true }).waitFor();
    const exported = await app.waitForCall('task_export_diagnostics');
    assert.deepEqual(exported.args, { taskId: done.id, targetPath: target });
    const text = readFileSync(target, 'utf8');
    assert.ok(text.includes(done.id), 'the file describes the task');
    assert.ok(!/http:\/\/[^*\s]+@127/.test(text), 'no credentials in the file');

    // Where "Open output location" goes, by task.
    const cases = [
      [done, 'opener.openPath', dirs.work],          // no output paths: the working folder
      [withOutput, 'opener.openPath', `${dirs.out}/`], // a folder, opened as a folder
      [media, 'opener.revealItemInDir', dirs.file],  // a media task names a file: revealed
    ];
    for (const [task, service, where] of cases) {
      const mark = app.calls.length;
      await card(page, task).getByRole('button', { name: 'Open output location' }).click();
      const call = await app.waitForCall(service, { since: mark });
      assert.equal(call.args.path, where, `open output of "${task.title}"`);
    }
  });
}

{
  const older = [
    taskRecord({ title: 'clip of monday', status: 'success', createdAt: iso(3 * DAY), exitCode: 0 }),
    taskRecord({ title: 'clip of sunday', status: 'running', createdAt: iso(4 * DAY), startedAt: iso(4 * DAY) }),
  ];
  const recent = taskRecord({ title: 'clip of today', status: 'success', createdAt: iso(MINUTE), exitCode: 0 });
  e2e('Clear history asks for confirmation, lapses after 3 s, and deletes only History', {
    beforeStart: (sandbox) => seedTasks(sandbox, [...older, recent]),
  }, async (app) => {
    const { page, headless } = app;
    await page.getByRole('button', { name: new RegExp(`^${EN.history}`) }).click();
    const clear = page.getByRole('button', { name: 'Clear history' });
    await clear.click();
    const confirm = page.getByRole('button', { name: 'Confirm (2)' });
    await confirm.waitFor();
    // Not confirmed within 3 s: back to the plain button, nothing deleted.
    await clear.waitFor({ timeout: 15_000 });
    assert.equal(app.callsOf('task_delete').length, 0);

    await clear.click();
    await confirm.click();
    await page.getByText(EN.deleted(2), { exact: true }).waitFor();
    const left = (await headless.invoke('tasks_snapshot')).map((t) => t.id);
    assert.deepEqual(left, [recent.id], 'the Today task stays');
    await titleButton(page, recent).waitFor();
    assert.equal(await page.getByRole('button', { name: new RegExp(`^${EN.history}`) }).count(), 0, 'an empty History is not shown');
  });
}

{
  const interrupted = taskRecord({ title: 'clip cut short', status: 'running', createdAt: iso(2 * MINUTE), startedAt: iso(2 * MINUTE) });
  const bilibili = taskRecord({ title: 'bangumi episode', feature: 'bilibili', tool: 'BBDown', status: 'success', createdAt: iso(MINUTE), exitCode: 0 });
  e2e('Run Again and Reuse Settings open the task\'s own tool page', {
    beforeStart: (sandbox) => seedTasks(sandbox, [interrupted, bilibili]),
  }, async (app) => {
    const { page } = app;
    const currentEntry = () => sidebar(page).locator('[aria-current="page"]').getAttribute('aria-label');
    const cases = [
      [interrupted, 'Run Again', /^Web Video/],
      [bilibili, 'Reuse Settings', /^Bilibili/],
    ];
    for (const [task, action, section] of cases) {
      await goTo(page, 'Tasks');
      await titleButton(page, task).waitFor();
      await card(page, task).getByRole('button', { name: action }).click();
      await page.waitForFunction((re) => new RegExp(re).test(
        document.querySelector('nav [aria-current="page"]')?.getAttribute('aria-label') ?? ''), section.source);
      assert.match(await currentEntry(), section);
    }
  });
}
