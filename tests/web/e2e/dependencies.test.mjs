// The Dependencies page installs and then updates a tool from a loopback
// mirror through the real core: the row follows the download and shows the
// managed copy's version as its probe answers it.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, readdirSync, writeFileSync } from 'node:fs';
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

// The rows come with the status of every tool, which asks each found tool
// for its version (Python also for its fitness, candidate by candidate):
// small scripts found first (PIPX_BIN_DIR leads the core's search path)
// stand in for the system's tools, which are not what this case is about
// and which a busy machine can make slow to answer.
function standInSystemTools(sandbox) {
  const python = path.join(sandbox.bin, 'python');
  const tools = {
    'yt-dlp': 'echo 2024.04.09',
    aria2c: 'echo "aria2 version 1.36.0"',
    ffmpeg: 'echo "ffmpeg version 5.1.6"',
    ffprobe: 'echo "ffprobe version 5.1.6"',
    mediainfo: 'printf "MediaInfo Command line,\\nMediaInfoLib - v23.04\\n"',
    // The compatibility probe's answer is the base interpreter, itself.
    python: `if [ "$1" = -c ]; then printf '"%s"\\n' '${python}'; else echo "Python 3.11.2"; fi`,
  };
  for (const [name, body] of Object.entries(tools)) {
    const file = path.join(sandbox.bin, name);
    writeFileSync(file, `#!/bin/sh\n${body}\n`);
    chmodSync(file, 0o755);
  }
  sandbox.env.PIPX_BIN_DIR = sandbox.bin;
}

// Each wait returns as soon as the row shows its text; the bound is one no
// load reaches.
const SHOWN = { timeout: 60_000 };

e2e('a tool installs and updates from the mirror and its row shows the managed copy', {
  headlessArgs: ['--distribution-base', `${mirror.origin}/`],
  beforeStart: standInSystemTools,
  timeout: 240_000,
}, async (app) => {
  const { page, sandbox } = app;
  // The start's status brings a notice that covers the sidebar's foot
  // until it is closed: awaited first, so that goTo closes it rather than
  // clicking Settings under a notice that comes a moment later.
  await page.getByText('2 required dependencies are missing: BBDown, Deno.').waitFor(SHOWN);
  await goTo(page, EN.settings);
  await page.getByRole('tab', { name: 'Dependencies' }).click();
  const row = page.getByTestId('dep-row-deno');
  await row.getByText('Mirror version 9.9.9 · 0.0 MB').waitFor(SHOWN);
  assert.equal(await row.getByText('Not ready', { exact: true }).count(), 1, 'deno is not on this system');

  const notice = page.getByText('deno mirror installation completed').waitFor(SHOWN);
  await row.getByRole('button', { name: 'Install from CDN mirror' }).click();
  await notice;
  await row.getByText('App-managed', { exact: true }).waitFor(SHOWN);
  await row.getByText('deno 9.9.9 (stable, release)').waitFor(SHOWN);
  const managed = path.join(sandbox.appData, 'dependencies', 'deno');
  await row.getByText(path.join(managed, 'bin', 'deno')).waitFor(SHOWN);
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
  await row.getByText('Update available', { exact: true }).waitFor(SHOWN);
  await row.getByRole('button', { name: 'Update app-managed version' }).click();
  await row.getByText('deno 10.0.0 (stable, release)').waitFor(SHOWN);
  await row.getByRole('button', { name: 'Reinstall mirror version' }).waitFor(SHOWN);
  const leftovers = readdirSync(path.dirname(managed)).filter((n) => n.startsWith('.install-'));
  assert.deepEqual(leftovers, [], 'no temporary folder is left');
  assert.ok(existsSync(path.join(managed, 'installation.json')));
});
