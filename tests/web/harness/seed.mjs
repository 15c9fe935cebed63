// Task records of an earlier run, written into the sandbox's tasks.db
// through the core's own store (the kelvaro-web-seed helper) before the
// headless host starts.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { randomUUID } from 'node:crypto';

import { paths } from './app.mjs';

export const iso = (msAgo = 0) => new Date(Date.now() - msAgo).toISOString();
export const MINUTE = 60_000;
export const DAY = 86_400_000;

// A record with every key the store needs; `fields` overrides.
export function taskRecord(fields = {}) {
  return {
    id: randomUUID(),
    feature: 'network',
    pool: 'download',
    title: 'task',
    status: 'success',
    createdAt: iso(MINUTE),
    startedAt: null,
    finishedAt: null,
    tool: 'yt-dlp',
    toolVersion: null,
    argvRedacted: ['--newline', 'http://127.0.0.1:9/clip.mp4'],
    workingDir: null,
    outputPaths: [],
    exitCode: null,
    logPath: null,
    intent: { type: 'form', data: { url: 'http://127.0.0.1:9/clip.mp4' } },
    ...fields,
  };
}

export function seedTasks(sandbox, records) {
  if (!existsSync(paths.seeder)) throw new Error(`kelvaro-web-seed is not built: ${paths.seeder}`);
  mkdirSync(sandbox.appData, { recursive: true });
  const file = path.join(sandbox.root, 'seed-records.json');
  writeFileSync(file, JSON.stringify(records));
  execFileSync(paths.seeder, [path.join(sandbox.appData, 'tasks.db'), file], { env: sandbox.env, stdio: ['ignore', 'inherit', 'inherit'] });
  return records;
}
