// Task records of an earlier run, written into the sandbox's tasks.db
// through the core's own store (the kelvaro-web-seed helper) before the
// headless host starts.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { randomUUID } from 'node:crypto';

import { paths } from './app.mjs';

// The moment seeded times count back from: now, or an hour into today while
// the day is younger than that, so that a task made minutes "ago" stands in
// Today whatever the hour the test runs (counted from now, a task of 9
// minutes ago made just after midnight was yesterday's, in History).
const startOfToday = new Date().setHours(0, 0, 0, 0);
const BASE = Math.max(Date.now(), startOfToday + 3_600_000);
export const iso = (msAgo = 0) => new Date(BASE - msAgo).toISOString();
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
