// One application under test: a kelvaro-headless process with its own HOME
// and data folder, the built page served on 127.0.0.1, and Chromium showing
// it with window.__KELVARO_HOST__ relayed to the headless host.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { EventPump, installHostBridge, launchBrowser } from './browser.mjs';
import { Headless } from './headless.mjs';
import { makeSandbox } from './sandbox.mjs';
import { BLANK_PATH, serveDist } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..', '..');
const BUILD = process.env.KELVARO_BUILD_DIR || path.join(REPO, 'build');

export const paths = {
  headless: process.env.KELVARO_HEADLESS || path.join(BUILD, 'kelvaro-headless'),
  window: process.env.KELVARO_WINDOW || path.join(BUILD, 'kelvaro'),
  seeder: process.env.KELVARO_WEB_SEEDER || path.join(BUILD, 'tests', 'web', 'kelvaro-web-seed'),
  dist: process.env.KELVARO_WEB_DIST || path.join(REPO, 'web', 'dist'),
  artifacts: process.env.KELVARO_WEB_ARTIFACTS || '',
};

// Local storage every test starts with unless it says otherwise: the
// start-up tips were dismissed in an earlier run, so they do not cover the page.
export const DEFAULT_STORAGE = { 'kelvaro:startup-tips-dismissed': '1' };

export async function startApp(t, options = {}) {
  const {
    locale = 'en-US',
    colorScheme = 'light',
    storage = DEFAULT_STORAGE,
    settings,
    beforeStart,
    navigate = true,
    viewport,
    // Command-line options of kelvaro-headless (a function is called at
    // start), after the defaults below.
    headlessArgs = [],
  } = options;
  const sandbox = makeSandbox(t?.name ?? 'app');
  const closers = [];
  const app = {
    sandbox,
    calls: [],
    pageErrors: [],
    consoleErrors: [],
    services: new Map(),
  };

  try {
    mkdirSync(sandbox.appData, { recursive: true });
    if (settings !== undefined) {
      writeFileSync(path.join(sandbox.appData, 'settings.json'), JSON.stringify(settings, null, 2));
    }
    if (beforeStart) await beforeStart(sandbox);

    if (!existsSync(paths.headless)) throw new Error(`kelvaro-headless is not built: ${paths.headless}`);
    // The tracker list and the distribution server are closed loopback ports
    // unless a case serves them (a later option wins): no case ever asks the
    // built-in addresses.
    const args = [
      '--tracker-list-origin', 'http://127.0.0.1:9',
      '--distribution-base', 'http://127.0.0.1:9',
      ...(typeof headlessArgs === 'function' ? headlessArgs() : headlessArgs),
    ];
    const headless = new Headless(paths.headless, { env: sandbox.env, cwd: sandbox.work, args });
    app.headless = headless;
    closers.push(() => headless.stop());

    const server = await serveDist(paths.dist);
    app.server = server;
    app.origin = server.origin;
    closers.push(() => server.close());

    const context = await launchBrowser({ profileDir: sandbox.profile, home: sandbox.home, locale, colorScheme, viewport });
    app.context = context;
    closers.push(() => context.close());

    await installHostBridge(context, async (cmd, args) => {
      app.calls.push({ cmd, args, at: Date.now() });
      const own = app.services.get(cmd);
      if (own) {
        try {
          return { ok: (await own(args)) ?? null };
        } catch (e) {
          return { error: String(e?.message ?? e) };
        }
      }
      return headless.call(cmd, args);
    });

    const page = context.pages()[0] ?? (await context.newPage());
    app.page = page;
    page.on('pageerror', (error) => app.pageErrors.push(String(error?.stack ?? error)));
    page.on('console', (msg) => {
      if (msg.type() === 'error') app.consoleErrors.push(msg.text());
    });
    const pump = new EventPump(page);
    app.pump = pump;
    headless.on('event', (event, payload) => pump.deliver(event, payload));

    Object.assign(app, {
      url: (p = '/') => `${server.origin}${p}`,

      // Answers a host service (a dialog, the opener ...) as a person would.
      answer(cmd, fn) {
        app.services.set(cmd, typeof fn === 'function' ? fn : () => fn);
      },

      // An event of the window itself, e.g. the user closing it.
      emitHostEvent: (event, payload = null) => pump.deliver(event, payload),

      callsOf: (cmd) => app.calls.filter((c) => c.cmd === cmd),

      // Waits for a call of the page to the host; `since` skips the calls
      // made before that index of app.calls.
      async waitForCall(cmd, { timeout = 15_000, where = () => true, since = 0 } = {}) {
        const deadline = Date.now() + timeout;
        for (;;) {
          const hit = app.calls.slice(since).find((c) => c.cmd === cmd && where(c.args));
          if (hit) return hit;
          if (Date.now() > deadline) throw new Error(`the page did not call ${cmd} within ${timeout} ms`);
          await new Promise((r) => setTimeout(r, 50));
        }
      },

      async setStorage(values) {
        await page.goto(app.url(BLANK_PATH));
        await page.evaluate((entries) => {
          localStorage.clear();
          for (const [k, v] of entries) localStorage.setItem(k, v);
        }, Object.entries(values));
      },

      storageItem: (key) => page.evaluate((k) => localStorage.getItem(k), key),

      async open(p = '/') {
        await page.goto(app.url(p));
      },

      async reload() {
        await page.reload();
      },

      settingsPath: path.join(sandbox.appData, 'settings.json'),

      readSettings() {
        const file = path.join(sandbox.appData, 'settings.json');
        return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
      },

      // Waits until the page shows its frame (the primary navigation).
      async ready() {
        await page.locator('nav').first().waitFor({ state: 'visible', timeout: 30_000 });
      },
    });

    if (storage) await app.setStorage(storage);
    if (navigate) {
      await app.open('/');
      await app.ready();
    }
  } catch (e) {
    await closeAll(closers);
    if (app.headless?.stderr) e.message += `\n--- kelvaro-headless stderr ---\n${app.headless.stderr.slice(-4000)}`;
    sandbox.cleanup();
    throw e;
  }

  app.close = async () => {
    const status = await closeAll(closers);
    sandbox.cleanup();
    return status;
  };
  return app;
}

async function closeAll(closers) {
  let hostStatus = null;
  for (const close of closers.reverse()) {
    try {
      const r = await close();
      if (r && typeof r === 'object' && 'code' in r) hostStatus = r;
    } catch {
      // best effort
    }
  }
  closers.length = 0;
  return hostStatus;
}

// Problems that no flow may cause: uncaught exceptions or unhandled
// rejections in the page, scripts or styles refused by the policy, lines of
// the headless host that break its protocol.
export function assertHealthy(app) {
  assert.deepEqual(app.pageErrors, [], 'the page raised uncaught errors or unhandled rejections');
  const refused = app.consoleErrors.filter((m) => /Content Security Policy/i.test(m));
  assert.deepEqual(refused, [], 'the content security policy refused part of the page');
  assert.deepEqual(app.headless.badLines, [], 'kelvaro-headless wrote lines outside its protocol');
}

// One end-to-end case: starts an application, runs `fn`, checks the
// page's health and that the core ended cleanly; keeps a screenshot and the
// host's stderr when it fails.
export function e2e(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  const { timeout = 90_000, ...appOptions } = options;
  test(name, { timeout }, async (t) => {
    const app = await startApp(t, appOptions);
    // A core that dies under the page fails the case at once; one that
    // ends cleanly (shutdown_app) lets the case go on.
    const crashed = app.headless.exited.then((s) => {
      if (s.signal || (s.code ?? 0) !== 0) throw new Error(`kelvaro-headless died: ${JSON.stringify(s)}`);
      return new Promise(() => {});
    });
    crashed.catch(() => {});
    try {
      const run = Promise.resolve().then(() => fn(app, t));
      // If the core died first, the flow's own failure that follows is moot.
      run.catch(() => {});
      await Promise.race([run, crashed]);
      assertHealthy(app);
    } catch (e) {
      await keepEvidence(app, name).catch(() => {});
      if (app.headless.stderr) e.message += `\n--- kelvaro-headless stderr ---\n${app.headless.stderr.slice(-4000)}`;
      await app.close();
      throw e;
    }
    const status = await app.close();
    assert.equal(status?.code, 0, `kelvaro-headless ended with ${JSON.stringify(status)}\n${app.headless.stderr.slice(-4000)}`);
  });
}

async function keepEvidence(app, name) {
  if (!paths.artifacts || !app.page) return;
  mkdirSync(paths.artifacts, { recursive: true });
  const base = path.join(paths.artifacts, name.replace(/[^A-Za-z0-9_-]+/g, '-'));
  await app.page.screenshot({ path: `${base}.png`, fullPage: true, timeout: 5000 });
  writeFileSync(`${base}.stderr.txt`, app.headless.stderr);
}

// Polls `check` until it holds; fails naming `what` after `timeout` ms.
export async function until(check, what, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
