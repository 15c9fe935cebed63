// The Dependencies page installs and then updates a tool from a loopback
// mirror through the real core: the row follows the download and shows the
// managed copy's version as its probe answers it.

import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after } from 'node:test';

import { e2e } from '../harness/app.mjs';
import { MIRROR_PLATFORM, makeZip, startMirror } from '../harness/mirror-server.mjs';
import { goTo } from '../harness/page.mjs';
import { EN } from '../harness/texts.mjs';

const mirror = await startMirror();
after(() => mirror.close());

const script = (text) => `#!/bin/sh\necho "${text}"\n`;
const toolPackage = (tool, exe, version, output) => ({
  version,
  fileName: `${tool}-${version}.zip`,
  zip: makeZip([{ name: `bin/${exe}`, data: script(output), mode: 0o100755 }]),
  executables: { [tool]: `bin/${exe}` },
});

function publish(denoVersion) {
  mirror.publish(MIRROR_PLATFORM, {
    deno: toolPackage('deno', 'deno', denoVersion, `deno ${denoVersion} (stable, release)`),
    mediainfo: toolPackage('mediainfo', 'mediainfo', '24.12', 'MediaInfo Command line, v24.12'),
    ffmpeg: {
      ...toolPackage('ffmpeg', 'ffmpeg', '7.1', 'ffmpeg version 7.1'),
      executables: { ffmpeg: 'bin/ffmpeg', ffprobe: 'bin/ffmpeg' },
    },
    bbdown: toolPackage('bbdown', 'BBDown', '1.6.3', 'BBDown version 1.6.3'),
    'yt-dlp': toolPackage('yt-dlp', 'yt-dlp', '2025.01.01', '2025.01.01'),
  });
}

// Published before the page starts: it asks for the mirror's status once, at start.
publish('9.9.9');

e2e('a tool installs and updates from the mirror and its row shows the managed copy', {
  headlessArgs: ['--distribution-base', `${mirror.origin}/`],
  timeout: 120_000,
}, async (app) => {
  const { page, sandbox } = app;
  await goTo(page, EN.settings);
  await page.getByRole('tab', { name: 'Dependencies' }).click();
  const row = page.getByTestId('dep-row-deno');
  await row.getByText('Mirror version 9.9.9 · 0.0 MB').waitFor();
  assert.equal(await row.getByText('Not ready', { exact: true }).count(), 1, 'deno is not on this system');

  const notice = page.getByText('deno mirror installation completed').waitFor({ timeout: 30_000 });
  await row.getByRole('button', { name: 'Install from CDN mirror' }).click();
  await notice;
  await row.getByText('App-managed', { exact: true }).waitFor({ timeout: 30_000 });
  await row.getByText('deno 9.9.9 (stable, release)').waitFor();
  const managed = path.join(sandbox.appData, 'dependencies', 'deno');
  await row.getByText(path.join(managed, 'bin', 'deno')).waitFor();
  assert.ok(mirror.requests.includes('/sd/kelvaro_dependencies/deno-9.9.9.zip'));
  const progress = app.headless.events.filter((e) => e.event === 'dependency-download-progress');
  assert.deepEqual(progress[0].payload, { tool: 'deno', received: 0, total: progress.at(-1).payload.total });
  assert.equal(progress.at(-1).payload.received, progress.at(-1).payload.total);
  assert.deepEqual(
    app.headless.events.filter((e) => e.event === 'dependency-install-finished').map((e) => e.payload),
    ['deno'],
  );

  // A newer package: Re-check offers the update, which replaces the copy.
  publish('10.0.0');
  await page.getByRole('button', { name: 'Re-check' }).click();
  await row.getByText('Update available', { exact: true }).waitFor();
  await row.getByRole('button', { name: 'Update app-managed version' }).click();
  await row.getByText('deno 10.0.0 (stable, release)').waitFor({ timeout: 30_000 });
  await row.getByRole('button', { name: 'Reinstall mirror version' }).waitFor();
  const leftovers = readdirSync(path.dirname(managed)).filter((n) => n.startsWith('.install-'));
  assert.deepEqual(leftovers, [], 'no temporary folder is left');
  assert.ok(existsSync(path.join(managed, 'installation.json')));
});
