// Debian's Chromium under playwright-core, with window.__KELVARO_HOST__
// injected before any page script: invoke() goes to the relay (the
// kelvaro-headless process, or an answer the test gives itself), listen()
// receives the relay's events in the order they were emitted.

import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KELVARO_CHROMIUM || '/usr/bin/chromium';

// No traffic leaves the machine: every host name but 127.0.0.1 fails to resolve.
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
];

// The window's initial inner size.
export const WINDOW_SIZE = { width: 1280, height: 800 };

// Runs in every document before its own scripts.
const HOST_INIT = `(() => {
  const listeners = new Map();
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try { handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  Object.defineProperty(window, '__kelvaroHostDeliver', { value: deliver });
  const host = {
    invoke(cmd, args) {
      return window.__kelvaroHostCall(String(cmd), args === undefined ? {} : args).then((answer) =>
        Object.prototype.hasOwnProperty.call(answer, 'error') ? Promise.reject(String(answer.error)) : answer.ok);
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return Promise.resolve(() => { listeners.get(name)?.delete(entry); });
    },
  };
  Object.defineProperty(window, '__KELVARO_HOST__', { value: Object.freeze(host) });
})();`;

export async function launchBrowser({ profileDir, home, locale = 'en-US', colorScheme = 'light', viewport = WINDOW_SIZE }) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    env: { ...process.env, HOME: home },
    locale,
    colorScheme,
    viewport,
    timeout: 60_000,
  });
}

// relay(cmd, args, page) resolves to {ok} or {error}.
export async function installHostBridge(context, relay) {
  await context.exposeBinding('__kelvaroHostCall', (source, cmd, args) => relay(cmd, args, source.page));
  await context.addInitScript({ content: HOST_INIT });
}

// Delivers events to one page strictly in order.
export class EventPump {
  #chain = Promise.resolve();

  constructor(page) {
    this.page = page;
  }

  deliver(event, payload) {
    const page = this.page;
    this.#chain = this.#chain.then(() =>
      page.evaluate(([e, p]) => window.__kelvaroHostDeliver?.(e, p), [event, payload]).catch(() => {}));
    return this.#chain;
  }

  settled() {
    return this.#chain;
  }
}
