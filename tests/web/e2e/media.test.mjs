// Media conversions from the media page through the real core: files from the
// file dialog and from a drop on the window (expanded by the core), the
// command preview, inspection with Debian's mediainfo, and a submission that
// Debian's ffmpeg runs to completion; the inspection's Copy button says
// "Copied" however it is pressed.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { e2e, until } from '../harness/app.mjs';
import { makeClip } from '../harness/media-server.mjs';
import { goTo } from '../harness/page.mjs';

// ffprobe's streams of a file.
function streams(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-of', 'json', '-show_streams', file], { encoding: 'utf8' });
  return JSON.parse(out).streams;
}

async function tasksDone(app, count) {
  let records = [];
  await until(async () => {
    records = (await app.headless.invoke('tasks_snapshot')).filter((r) => r.feature === 'media');
    return records.length === count && records.every((r) => ['success', 'failed'].includes(r.status));
  }, `${count} media tasks finish`, 90_000);
  return records;
}

e2e('media files dropped on the window and picked in the dialog are converted by ffmpeg', { timeout: 180_000 }, async (app) => {
  const { page } = app;
  const work = app.sandbox.work;
  const folder = path.join(work, 'dropped');
  const picked = path.join(work, 'picked');
  const out = path.join(work, 'out');
  mkdirSync(folder, { recursive: true });
  mkdirSync(picked, { recursive: true });
  makeClip(folder, 'b.mp4');
  makeClip(folder, 'a.mp4');
  writeFileSync(path.join(folder, 'notes.txt'), 'not media');
  writeFileSync(path.join(folder, 'subs.srt'), '1\n00:00:00,000 --> 00:00:01,000\nHi\n');
  const single = makeClip(picked, 'c.mp4');

  await goTo(page, 'Media Tools');
  const media = page.locator('[data-workspace="media"]');
  await media.getByRole('tab', { name: 'Transcode' }).click();
  await media.getByRole('tab', { name: 'Transcode', selected: true }).waitFor();

  // A folder dropped on the window: the core finds its two clips (not the
  // note, not the subtitles on this page).
  app.emitHostEvent('window:drag-drop', { paths: [folder] });
  await media.getByText('2 files').waitFor();
  const scan = await app.waitForCall('media_scan_inputs');
  assert.deepEqual(scan.args, { inputs: [folder], includeSubtitles: false });

  // The file dialog adds its pick as it is, without a scan.
  app.answer('dialog.open', [single, path.join(folder, 'a.mp4')]);
  await media.getByTestId('media-dropzone').click();
  await media.getByText('3 files').waitFor();
  assert.equal(app.callsOf('media_scan_inputs').length, 1);

  await media.getByRole('textbox', { name: 'Output directory' }).fill(out);
  await media.getByRole('button', { name: /Advanced/ }).click();
  await until(async () => (await media.innerText()).includes(`ffmpeg -hide_banner -nostats -loglevel warning -n -i ${path.join(folder, 'a.mp4')}`),
    'the preview shows the first file', 20_000);

  // Inspection of the first file answers from MediaInfo.
  await page.getByRole('button', { name: 'Inspect first file' }).click();
  const dialog = page.getByRole('dialog', { name: 'Media Info' });
  await dialog.waitFor({ timeout: 30_000 });
  const summary = await dialog.getByTestId('media-inspection').innerText();
  assert.match(summary, /^File Info\nPath: .*a\.mp4\nContainer: MPEG-4/);
  assert.match(summary, /Video track 1\nCodec: AVC/);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });

  await page.getByRole('button', { name: 'Add to task queue' }).click();
  await page.getByText('Task added to queue').first().waitFor();
  const records = await tasksDone(app, 3);
  for (const r of records) assert.equal(r.status, 'success', `${r.title}: ${r.status}`);
  for (const name of ['a', 'b', 'c']) {
    const file = path.join(out, `${name}.kelvaro.mov`);
    assert.ok(existsSync(file), `${file} exists`);
    const kinds = streams(file).map((s) => `${s.codec_type}:${s.codec_name}`);
    assert.deepEqual(kinds, ['video:h264', 'audio:aac']);
  }
});

e2e('the PR page converts a dropped folder with its subtitles through the compatibility batch', { timeout: 180_000 }, async (app) => {
  const { page } = app;
  const folder = path.join(app.sandbox.work, 'batch');
  mkdirSync(folder, { recursive: true });
  makeClip(folder, 'clip.mp4');
  writeFileSync(path.join(folder, 'subs.srt'), '1\n00:00:00,000 --> 00:00:01,000\nHi\n');

  await goTo(page, 'Media Tools');
  const media = page.locator('[data-workspace="media"]');
  await media.getByRole('tab', { name: 'PR Smart Compat', selected: true }).waitFor();
  app.emitHostEvent('window:drag-drop', { paths: [folder] });
  await media.getByText('2 files').waitFor();
  assert.equal((await app.waitForCall('media_scan_inputs')).args.includeSubtitles, true);

  await page.getByRole('button', { name: 'Add to task queue' }).click();
  const call = await app.waitForCall('media_pr_submit');
  assert.equal(call.args.outputDirectory, null);
  const records = await tasksDone(app, 2);
  for (const r of records) assert.equal(r.status, 'success', `${r.title}: ${r.status}`);
  assert.ok(existsSync(path.join(folder, 'clip.pr.mp4')));
  assert.ok(existsSync(path.join(folder, 'subs.pr.srt')));
  assert.deepEqual(streams(path.join(folder, 'clip.pr.mp4')).map((s) => s.codec_name), ['h264', 'aac']);
});

e2e('the media commands check their arguments and run a hand-written command line as one task', { timeout: 120_000 }, async (app) => {
  const manual = { type: 'manual', data: { argv: ['-hide_banner', '-f', 'lavfi', '-i', 'testsrc=duration=1', '-f', 'null', '-'] } };
  await assert.rejects(app.headless.invoke('media_submit', { intent: manual }), /missing required key inputs/);
  await assert.rejects(app.headless.invoke('media_scan_inputs', { inputs: [] }), /includeSubtitles/);
  assert.deepEqual(await app.headless.invoke('media_scan_inputs', { inputs: [], includeSubtitles: false }), []);
  const { taskIds } = await app.headless.invoke('media_submit', { inputs: [], intent: manual });
  assert.equal(taskIds.length, 1);
  const [record] = await tasksDone(app, 1);
  assert.equal(record.status, 'success');
  assert.equal(record.title, 'FFmpeg manual command');
  assert.equal(record.pool, 'local');
});

// Notes, at each change of the page, whether the Media Info dialog's Copy
// button shows its check mark and whether a tooltip reading "Copied" is open.
function recordCopyFeedback(page) {
  return page.evaluate(() => {
    const log = [];
    window.__copyFeedback = log;
    const sample = () => {
      const button = document.querySelector('[role="dialog"] button[aria-label="Copy"]');
      const check = !!button?.querySelector('svg.text-success');
      const tip = [...document.querySelectorAll('[role="tooltip"]')]
        .some((t) => t.textContent.includes('Copied') && t.closest('[data-state]')?.dataset.state !== 'closed');
      const last = log.at(-1);
      if (!last || last.check !== check || last.tip !== tip) log.push({ at: performance.now(), check, tip });
    };
    sample();
    const observer = new MutationObserver(sample);
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    window.__stopCopyFeedback = () => observer.disconnect();
  });
}

e2e('the inspection\'s Copy shows "Copied" with its check mark at once, clicked or pressed by key, and for about 2 s', { timeout: 120_000 }, async (app) => {
  const { page } = app;
  const folder = path.join(app.sandbox.work, 'inspect');
  mkdirSync(folder, { recursive: true });
  const clip = makeClip(folder, 'clip.mp4');

  await goTo(page, 'Media Tools');
  const media = page.locator('[data-workspace="media"]');
  app.emitHostEvent('window:drag-drop', { paths: [clip] });
  await media.getByText('1 file').waitFor();
  await page.getByRole('button', { name: 'Inspect first file' }).click();
  const dialog = page.getByRole('dialog', { name: 'Media Info' });
  await dialog.getByTestId('media-inspection').waitFor({ timeout: 30_000 });
  const copy = dialog.getByRole('button', { name: 'Copy' });

  const ways = [
    // The pointer arrives and presses at once, before any hover delay.
    ['a click as the pointer arrives', () => copy.click()],
    // Focus comes to the button (its tooltip opens on "Copy"), then Enter.
    ['Enter on the focused button', async () => {
      await page.mouse.move(1, 1);
      await copy.evaluate((button) => button.blur());
      await copy.focus();
      await page.getByRole('tooltip', { name: 'Copy' }).waitFor();
      await page.keyboard.press('Enter');
    }],
  ];
  for (const [way, press] of ways) {
    await recordCopyFeedback(page);
    await press();
    // Waits for the feedback to come and go, with a bound no load reaches.
    await until(() => page.evaluate(() => {
      const log = window.__copyFeedback;
      const shown = log.findIndex((e) => e.check);
      return shown >= 0 && log.slice(shown).some((e) => !e.check && !e.tip);
    }), `${way}: the check mark comes and goes`, 30_000);
    const log = await page.evaluate(() => {
      window.__stopCopyFeedback();
      return window.__copyFeedback;
    });
    const shown = log.findIndex((e) => e.check);
    const gone = log.findIndex((e, i) => i > shown && !e.check);
    assert.ok(log.slice(shown, gone).every((e) => e.check && e.tip), `${way}: "Copied" shows with the check mark from its start: ${JSON.stringify(log)}`);
    assert.equal(log[gone].tip, false, `${way}: "Copied" goes with the check mark`);
    assert.ok(log[gone].at - log[shown].at >= 1000, `${way}: the feedback lasted ${log[gone].at - log[shown].at} ms`);
  }
  await app.context.grantPermissions(['clipboard-read'], { origin: app.origin });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await dialog.getByTestId('media-inspection').innerText());
});
