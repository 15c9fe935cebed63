// Media conversions from the media page through the real core that meet
// awkward names and failures: a dropped folder whose files are named in
// Latin-1 (two of them differing only in that byte) converted by Debian's
// ffmpeg, the way back from expert mode, and a failed conversion whose card
// on the Tasks page still gives FFmpeg's reason.

import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { e2e, until } from '../harness/app.mjs';
import { makeClip } from '../harness/media-server.mjs';
import { goTo } from '../harness/page.mjs';

async function tasksDone(app, count) {
  let records = [];
  await until(async () => {
    records = (await app.headless.invoke('tasks_snapshot')).filter((r) => r.feature === 'media');
    return records.length === count && records.every((r) => ['success', 'failed'].includes(r.status));
  }, `${count} media tasks finish`, 90_000);
  return records;
}

// A file name as bytes: text around raw bytes that are not UTF-8.
const latin1 = (dir, stem, byte, ext) =>
  Buffer.concat([Buffer.from(`${dir}/${stem}`), Buffer.from([byte]), Buffer.from(ext)]);

e2e('a dropped folder of files named in Latin-1 is listed as text and each file is converted by its real name', { timeout: 180_000 }, async (app) => {
  const { page } = app;
  const folder = path.join(app.sandbox.work, 'latin1');
  const source = path.join(app.sandbox.work, 'source');
  mkdirSync(folder, { recursive: true });
  mkdirSync(source, { recursive: true });
  const clip = makeClip(source, 'clip.mp4');
  // "café.mp4" made on a system that writes names in Latin-1, and its twin.
  copyFileSync(clip, latin1(folder, 'caf', 0xe9, '.mp4'));
  copyFileSync(clip, latin1(folder, 'caf', 0xea, '.mp4'));

  await goTo(page, 'Media Tools');
  const media = page.locator('[data-workspace="media"]');
  await media.getByRole('tab', { name: 'Transcode' }).click();
  await media.getByRole('tab', { name: 'Transcode', selected: true }).waitFor();

  app.emitHostEvent('window:drag-drop', { paths: [folder] });
  await media.getByText('2 files').waitFor();
  // Both read "caf\uFFFD.mp4"; each is its own file.
  assert.equal(await media.getByRole('button', { name: 'Remove caf\uFFFD.mp4 (in latin1)' }).count(), 2);

  // Expert mode and back: the form comes back with its preview of the text.
  await media.getByRole('button', { name: /Advanced/ }).click();
  await until(async () => (await media.innerText()).includes('caf\uFFFD.mp4'), 'the preview shows the first file', 20_000);
  await media.getByRole('button', { name: 'Edit command' }).click();
  await media.getByRole('button', { name: 'Back to form' }).click();
  await media.getByRole('button', { name: 'Edit command' }).waitFor();
  assert.equal(await media.getByRole('button', { name: 'Restore form' }).count(), 0);

  await page.getByRole('button', { name: 'Add to task queue' }).click();
  await page.getByText('Task added to queue').first().waitFor();
  const records = await tasksDone(app, 2);
  for (const r of records) assert.equal(r.status, 'success', `${r.title}: ${r.status}\n${readFileSync(r.logPath, 'utf8')}`);
  for (const r of records) assert.equal(r.intent.data.input, `${folder}/caf\uFFFD.mp4`);

  // FFmpeg wrote each output under its own input's real name.
  const names = readdirSync(folder, { encoding: 'buffer' }).map((n) => n.toString('latin1')).sort();
  assert.deepEqual(names, ['caf\u00e9.kelvaro.mov', 'caf\u00e9.mp4', 'caf\u00ea.kelvaro.mov', 'caf\u00ea.mp4']);
});

e2e('a failed conversion shows FFmpeg\'s reason in its card, not the removal of its unfinished file', { timeout: 120_000 }, async (app) => {
  const { page } = app;
  const folder = path.join(app.sandbox.work, 'failing');
  const out = path.join(app.sandbox.work, 'failing-out');
  mkdirSync(folder, { recursive: true });
  const clip = makeClip(folder, 'clip.mp4');
  // The encoder refuses the profile after FFmpeg has opened its output.
  const form = { container: 'mkv', outputDirectory: out, videoCodec: 'libx264', videoProfile: 'nonsense' };
  const { taskIds } = await app.headless.invoke('media_submit', { inputs: [clip], intent: { type: 'form', data: form } });
  const [record] = await tasksDone(app, 1);
  assert.equal(record.status, 'failed');
  const log = readFileSync(record.logPath, 'utf8');
  assert.match(log, /\[stderr\] .*Error setting profile nonsense[^]*\[system\] Removed the unfinished output file /);

  await goTo(page, 'Tasks');
  const title = page.locator(`[id="task-title-${taskIds[0]}"]`);
  await title.click();
  const details = page.locator(`[id="task-details-${taskIds[0]}"]`);
  await details.getByText(/Error setting profile nonsense/).waitFor();
  const shown = await details.innerText();
  assert.doesNotMatch(shown, /Removed the unfinished output file/);
});
