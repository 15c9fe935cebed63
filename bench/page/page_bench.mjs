// The Tasks page at any history, in Debian's Chromium against the real core
// (kelvaro-headless), served and bridged the way the end-to-end tests do it.
//
//  (a) 100, 1,000 and 10,000 tasks stored (all finished today): the time from
//      the snapshot's arrival until the counts and the first card show, the
//      snapshot's own time, JS heap after a garbage collection, DOM nodes and
//      the longest main-thread task from the snapshot's arrival on.
//  (b) three chatty tasks (each 1,000 lines and 1,000 progress redraws a
//      second for 10 s), with none and with 1,000 tasks stored: events
//      emitted and received, the delay of the last event after the tools end,
//      main-thread tasks over 50 ms and the renderer's CPU.
//
// Targets, as ratios against the run with 100 stored tasks (a) or none (b):
// see TARGETS below. Exits 1 when one is missed.
//
// Every run also checks what it measured: the page showed the stored count
// and a card, the snapshot arrived, the figures were read, the chatty tasks
// finished and every event reached the page; a run that did not is a fault,
// and a fault fails the benchmark whatever the targets say.
//
// Run (after building kelvaro-headless, kelvaro-web-seed and web/dist):
//   cd tests/web && npm ci && node ../../bench/page/page_bench.mjs [--quick]
// --quick: 20, 100 and 500 stored tasks, one chatty second with none and 100
// stored, every check but no target judged.
// KELVARO_BENCH_SECONDS sets the length of the chatty phase; KELVARO_WEB_DIST measures
// another build of the page. To look into a miss: KELVARO_BENCH_VERBOSE lists
// the long tasks after the snapshot's arrival, KELVARO_BENCH_PROFILE=DIR
// writes a CPU profile of each run there (with KELVARO_BENCH_TRACE set, a
// trace of the renderer instead).

import { chmodSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { DEFAULT_STORAGE, paths } from '../../tests/web/harness/app.mjs';
import { launchBrowser } from '../../tests/web/harness/browser.mjs';
import { networkIntent } from '../../tests/web/harness/fake-tools.mjs';
import { Headless } from '../../tests/web/harness/headless.mjs';
import { makeSandbox } from '../../tests/web/harness/sandbox.mjs';
import { seedTasks, taskRecord } from '../../tests/web/harness/seed.mjs';
import { BLANK_PATH, serveDist } from '../../tests/web/harness/server.mjs';

const QUICK = process.argv.includes('--quick');
const STORED_COUNTS = QUICK ? [20, 100, 500] : [100, 1000, 10000];
const CHATTY_STORED = QUICK ? [0, 100] : [0, 1000];
const CHATTY_SECONDS = Number(process.env.KELVARO_BENCH_SECONDS || (QUICK ? 1 : 10));
// A folder for CPU profiles of the page (one per run), to look into a miss.
const PROFILE_DIR = process.env.KELVARO_BENCH_PROFILE || '';

async function startProfile(cdp) {
  if (!PROFILE_DIR) return;
  if (process.env.KELVARO_BENCH_TRACE) {
    await cdp.send('Tracing.start', { categories: 'devtools.timeline,v8,blink', transferMode: 'ReturnAsStream' });
    return;
  }
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
}

async function stopProfile(cdp, name) {
  if (!PROFILE_DIR) return;
  if (process.env.KELVARO_BENCH_TRACE) {
    const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.end');
    const { stream } = await done;
    let text = '';
    for (;;) {
      const { data, eof } = await cdp.send('IO.read', { handle: stream, size: 1 << 20 });
      text += data;
      if (eof) break;
    }
    mkdirSync(PROFILE_DIR, { recursive: true });
    writeFileSync(path.join(PROFILE_DIR, `${name}.trace.json`), text);
    return;
  }
  const { profile } = await cdp.send('Profiler.stop');
  mkdirSync(PROFILE_DIR, { recursive: true });
  writeFileSync(path.join(PROFILE_DIR, `${name}.cpuprofile`), JSON.stringify(profile));
}
const TARGETS = {
  shownRatio: 1.5,        // 10,000 against 100: counts and first card
  nodesRatio: 1.2,        // DOM nodes
  heapPerTaskKiB: 3,      // heap added per stored task
  longestTaskMs: 100,     // no main-thread task longer at 10,000
  lastEventMs: 500,       // chatty: the last event after the tools end
  chattyTaskMs: 50,       // chatty: no main-thread task longer
  chattyRatio: 1.2,       // chatty with 1,000 stored against none
};

// The bridge of the window host, in the page before its own scripts. An
// answer reaches the window's page as a string value handed over by the web
// process and parsed in the page; here it comes as the body of a same-origin
// request answered by the bench (so the text never passes through the
// page's script compiler, as an evaluated or bound value would). The events
// of one turn come in one evaluation, each handed to the listeners on its
// own.
const CALL_PATH = '/__kelvaro-bench-call';
const BRIDGE = `(() => {
  const listeners = new Map();
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  const arrivals = {};
  Object.defineProperty(window, '__benchArrivals', { value: arrivals });
  Object.defineProperty(window, '__benchDeliver', { value: (text) => { for (const [e, p] of JSON.parse(text)) deliver(e, p); } });
  const host = {
    invoke(cmd, args) {
      const body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      return fetch('${CALL_PATH}', { method: 'POST', body }).then((r) => r.text()).then((text) => {
        arrivals[cmd] = performance.timeOrigin + performance.now();
        const answer = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
        return answer.ok;
      });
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

// Collected in the page from its first script on; with `expected` stored
// tasks, the first frame that shows their count and a card.
const probe = (expected) => `(() => {
  const probe = { longTasks: [], events: 0, lastEventAt: 0, shownAt: 0 };
  Object.defineProperty(window, '__kelvaroBench', { value: probe });
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) probe.longTasks.push({ start: performance.timeOrigin + e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {}
  window.__KELVARO_HOST__?.listen('task-event', () => { probe.events += 1; probe.lastEventAt = Date.now(); });
  if (${expected} <= 0) return;
  const check = () => {
    const tiles = document.querySelectorAll('[data-testid="stat-card"]');
    const counted = [...tiles].some((t) => /Finished/.test(t.textContent ?? '') && (t.textContent ?? '').includes('${expected}'));
    if (counted && document.querySelector('[id^="task-title-"]')) probe.shownAt = Date.now();
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})();`;

// `count` finished tasks, all created today (spread over the time since
// midnight), newest first.
function records(count) {
  const now = Date.now();
  const midnight = new Date(now).setHours(0, 0, 0, 0);
  const step = Math.min(1000, Math.max(1, (now - midnight - 120_000) / Math.max(count, 1)));
  const out = [];
  for (let i = 0; i < count; i++) {
    const created = new Date(now - 60_000 - i * step).toISOString();
    out.push(taskRecord({
      title: `Stored clip ${i}`, status: i % 7 === 3 ? 'failed' : 'success', createdAt: created,
      startedAt: created, finishedAt: created, exitCode: i % 7 === 3 ? 1 : 0,
    }));
  }
  return out;
}

// Stands in for yt-dlp: every 10 ms ten plain lines and ten progress lines;
// writes the time it ended (epoch ms) beside its pid.
function installChattyYtDlp(sandbox, seconds) {
  const stamps = path.join(sandbox.root, 'chatty-ends');
  mkdirSync(stamps, { recursive: true });
  const script = `#!/usr/bin/env python3
import os, sys, time
if len(sys.argv) > 1 and sys.argv[1] == "--version":
    print("2023.03.04"); sys.exit(0)
out = sys.stdout
start = time.monotonic()
ticks = ${seconds} * 100
for tick in range(ticks):
    lines = []
    for i in range(10):
        lines.append("[info] fragment %d.%d written to the output file, %d bytes" % (tick, i, 1000 + i))
        pct = (tick * 10 + i) * 100.0 / (ticks * 10)
        lines.append("[download] %5.1f%% of 10.00MiB at 4.00MiB/s ETA 00:%02d" % (pct, (ticks - tick) // 100 % 60))
    out.write("\\n".join(lines) + "\\n")
    out.flush()
    wait = start + (tick + 1) / 100.0 - time.monotonic()
    if wait > 0: time.sleep(wait)
out.write("[download] 100%% of 10.00MiB\\n"); out.flush()
with open(os.path.join(${JSON.stringify(stamps)}, str(os.getpid())), "w") as f:
    f.write(str(int(time.time() * 1000)))
`;
  const file = path.join(sandbox.bin, 'yt-dlp');
  writeFileSync(file, script);
  chmodSync(file, 0o755);
  sandbox.env.PIPX_BIN_DIR = sandbox.bin;
  return stamps;
}

// Like the window host: the events that arrive while the page is busy with
// the previous delivery go to it together in one evaluation (a main loop
// runs its idle source once per turn). Also notes when the last event left
// the core, to tell the core's delay from the page's.
function batchEvents(headless, page) {
  let queue = [];
  let inFlight = null;
  const state = { lastFromCore: 0 };
  const flush = () => {
    if (inFlight || queue.length === 0) return;
    const text = JSON.stringify(queue);
    queue = [];
    inFlight = page.evaluate((t) => window.__benchDeliver(t), text).catch(() => {}).then(() => {
      inFlight = null;
      flush();
    });
  };
  headless.on('event', (event, payload) => {
    if (event === 'task-event') state.lastFromCore = Date.now();
    queue.push([event, payload]);
    if (!inFlight) setImmediate(flush);
  });
  return {
    state,
    settled: async () => {
      while (inFlight || queue.length) await (inFlight ?? new Promise((r) => setImmediate(r)));
    },
  };
}

async function cdpFigures(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { heapKiB: heap.usedSize / 1024, nodes: m.Nodes, processTime: m.ProcessTime };
}

const waitFor = async (fn, what, timeout) => {
  const deadline = Date.now() + timeout;
  while (!(await fn())) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

async function openApp(name, { stored, beforeStart }) {
  const list = records(stored);
  const sandbox = makeSandbox(name);
  const closers = [() => sandbox.cleanup()];
  const app = { sandbox };
  app.close = async () => {
    for (const close of closers.reverse()) await Promise.resolve().then(close).catch(() => {});
  };
  try {
    mkdirSync(sandbox.appData, { recursive: true });
    if (list.length) seedTasks(sandbox, list);
    beforeStart?.(sandbox);
    // The start-up checks ask a closed port on this machine, never the
    // built-in addresses.
    const args = ['--tracker-list-origin', 'http://127.0.0.1:9', '--distribution-base', 'http://127.0.0.1:9'];
    const headless = new Headless(paths.headless, { env: sandbox.env, cwd: sandbox.work, args });
    app.headless = headless;
    closers.push(() => headless.stop());
    const server = await serveDist(paths.dist);
    closers.push(() => server.close());
    const context = await launchBrowser({ profileDir: sandbox.profile, home: sandbox.home });
    closers.push(() => context.close());
    const timing = { snapshotMs: 0, arrivedAt: 0, askedAt: 0 };
    await context.route(`**${CALL_PATH}`, async (route) => {
      const { cmd, args } = JSON.parse(route.request().postData() ?? '{}');
      if (cmd === 'tasks_snapshot') timing.askedAt = Date.now();
      const answer = await headless.call(cmd, args);
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    });
    // The snapshot's arrival is when its text is in the page.
    timing.read = async (page) => {
      const at = await page.evaluate(() => window.__benchArrivals.tasks_snapshot ?? 0);
      timing.arrivedAt = at;
      timing.snapshotMs = at - timing.askedAt;
    };
    await context.addInitScript({ content: BRIDGE });
    await context.addInitScript({ content: probe(list.length) });
    const page = context.pages()[0] ?? (await context.newPage());
    app.page = page;
    app.open = async () => {
      await page.goto(server.origin + BLANK_PATH);
      await page.evaluate((entries) => {
        localStorage.clear();
        for (const [k, v] of entries) localStorage.setItem(k, v);
      }, Object.entries(DEFAULT_STORAGE));
      await page.goto(server.origin + '/');
    };
    const pump = batchEvents(headless, page);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    return { app, pump, timing, cdp, stored: list.length };
  } catch (e) {
    await app.close();
    throw e;
  }
}

// The moment (epoch ms, at a frame) when the page shows `finished` in the
// Finished tile and at least one card.
const SHOW_TIMEOUT_MS = Number(process.env.KELVARO_BENCH_SHOW_TIMEOUT || 180) * 1000;

// When the page showed the counts and the first card (epoch ms), or Infinity.
async function shownAt(page, timeout = SHOW_TIMEOUT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    const at = await page.evaluate(() => window.__kelvaroBench.shownAt).catch(() => 0);
    if (at) return at;
    if (Date.now() > end) return Infinity;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function storedRun(stored) {
  const { app, timing, cdp } = await openApp(`bench-stored-${stored}`, { stored });
  try {
    await startProfile(cdp);
    await app.open();
    // A page that never shows them counts as infinitely slow.
    const shown = await shownAt(app.page);
    await stopProfile(cdp, `stored-${stored}`);
    await timing.read(app.page);
    // Let whatever follows the first paint settle before weighing the page.
    await new Promise((r) => setTimeout(r, 1500));
    const figures = await cdpFigures(cdp);
    // From the snapshot's arrival on: the work that grows with the history.
    const longTasks = (await app.page.evaluate(() => window.__kelvaroBench.longTasks)).filter((t) => t.start + t.duration >= timing.arrivedAt);
    if (process.env.KELVARO_BENCH_VERBOSE) {
      for (const t of longTasks) console.log(`      long task at ${fmt(t.start - timing.arrivedAt)} ms: ${fmt(t.duration)} ms`);
    }
    return {
      stored,
      arrived: timing.arrivedAt > 0,
      shownMs: shown - timing.arrivedAt,
      snapshotMs: timing.snapshotMs,
      heapKiB: figures.heapKiB,
      nodes: figures.nodes,
      longestTaskMs: Math.max(0, ...longTasks.map((t) => t.duration)),
    };
  } finally {
    await app.close();
  }
}

async function chattyRun(stored) {
  let stamps;
  const { app, cdp, pump } = await openApp(`bench-chatty-${stored}`, {
    stored,
    beforeStart: (sandbox) => { stamps = installChattyYtDlp(sandbox, CHATTY_SECONDS); },
  });
  try {
    await app.open();
    if (stored > 0) await shownAt(app.page);
    else await app.page.getByText('No tasks yet', { exact: false }).waitFor({ timeout: 60_000 });
    await new Promise((r) => setTimeout(r, 1500));
    const out = path.join(app.sandbox.work, 'downloads');
    mkdirSync(out, { recursive: true });
    const before = await cdpFigures(cdp);
    await startProfile(cdp);
    const startedAt = Date.now();
    const ids = [];
    for (let n = 1; n <= 3; n++) {
      const { taskId } = await app.headless.invoke('network_submit', {
        intent: networkIntent({ url: `http://127.0.0.1:9/chatty-${n}.mp4`, outputDirectory: out }),
      });
      ids.push(taskId);
    }
    const finished = (e, p) => e === 'task-event' && p?.type === 'changed' && ids.includes(p.data.id) && p.data.status === 'success';
    await waitFor(() => app.headless.events.filter((x) => finished(x.event, x.payload)).length === 3,
      'the three chatty tasks finish', (CHATTY_SECONDS + 60) * 1000);
    const toolsEnded = Math.max(...readdirSync(stamps).map((f) => Number(readFileSync(path.join(stamps, f), 'utf8'))));
    const emitted = app.headless.events.filter((x) => x.event === 'task-event').length;
    await pump.settled();
    await waitFor(async () => (await app.page.evaluate(() => window.__kelvaroBench.events)) >= emitted,
      'every event reaches the page', 60_000).catch(() => {});
    const probe = await app.page.evaluate(() => ({ events: window.__kelvaroBench.events, last: window.__kelvaroBench.lastEventAt, longTasks: window.__kelvaroBench.longTasks }));
    // The three cards read Completed (0: not within a minute).
    const shown = await app.page.evaluate((list) => new Promise((resolve) => {
      const end = Date.now() + 60_000;
      const check = () => {
        const done = list.every((id) => document.getElementById(`task-title-${id}`)?.querySelector('[aria-label="Completed"]'));
        if (done) resolve(Date.now()); else if (Date.now() > end) resolve(0); else requestAnimationFrame(check);
      };
      check();
    }), ids);
    const endedAt = Date.now();
    await stopProfile(cdp, `chatty-${stored}`);
    const after = await cdpFigures(cdp);
    const during = probe.longTasks.filter((t) => t.start >= startedAt);
    return {
      stored,
      emitted,
      received: probe.events,
      lastEventMs: probe.last - toolsEnded,
      coreLastMs: pump.state.lastFromCore - toolsEnded,
      shownMs: shown ? shown - toolsEnded : Infinity,
      tasksOver50: during.filter((t) => t.duration > 50).length,
      longestTaskMs: Math.max(0, ...during.map((t) => t.duration)),
      cpuPercent: (100 * (after.processTime - before.processTime)) / ((endedAt - startedAt) / 1000),
    };
  } finally {
    await app.close();
  }
}

const fmt = (v, digits = 0) => (typeof v === 'number' ? v.toFixed(digits) : String(v));

const count = (n) => n.toLocaleString('en-US');

async function main() {
  const failures = [];
  const faults = [];
  // A target: judged outside the quick mode only.
  const check = (ok, text) => {
    if (QUICK) {
      console.log(`    (quick run, not judged) ${text}`);
      return;
    }
    console.log(`    ${ok ? 'ok  ' : 'MISS'} ${text}`);
    if (!ok) failures.push(text);
  };
  // What the run must have measured at all.
  const expect = (ok, text) => {
    if (ok) return;
    console.log(`    FAULT ${text}`);
    faults.push(text);
  };

  console.log('(a) stored tasks');
  const runs = [];
  for (const n of STORED_COUNTS) {
    const r = await storedRun(n);
    runs.push(r);
    console.log(`    ${fmt(n).padStart(6)} tasks: shown ${fmt(r.shownMs)} ms (snapshot ${fmt(r.snapshotMs)} ms), heap ${fmt(r.heapKiB / 1024, 1)} MiB, ` +
      `${fmt(r.nodes)} DOM nodes, longest task ${fmt(r.longestTaskMs)} ms`);
    expect(r.arrived, `${count(n)} tasks: the snapshot reached the page`);
    expect(Number.isFinite(r.shownMs), `${count(n)} tasks: the page showed the count and a card`);
    expect(r.nodes > 0 && r.heapKiB > 0, `${count(n)} tasks: the page's figures were read`);
  }
  const [small, , large] = runs;
  const big = count(large.stored), base = count(small.stored);
  // A floor keeps a few milliseconds of noise from deciding the ratio.
  const shownRatio = Math.max(large.shownMs, 50) / Math.max(small.shownMs, 50);
  check(shownRatio <= TARGETS.shownRatio, `counts and first card at ${big} within ${TARGETS.shownRatio}x of ${base}: ${fmt(shownRatio, 2)}x`);
  const nodesRatio = large.nodes / small.nodes;
  check(nodesRatio <= TARGETS.nodesRatio, `DOM nodes at ${big} within ${TARGETS.nodesRatio}x of ${base}: ${fmt(nodesRatio, 2)}x`);
  const perTask = (large.heapKiB - small.heapKiB) / (large.stored - small.stored);
  check(perTask <= TARGETS.heapPerTaskKiB, `heap per added task at most ${TARGETS.heapPerTaskKiB} KiB: ${fmt(perTask, 2)} KiB`);
  check(large.longestTaskMs <= TARGETS.longestTaskMs, `no main-thread task over ${TARGETS.longestTaskMs} ms at ${big}: ${fmt(large.longestTaskMs)} ms`);

  console.log(`(b) three chatty tasks for ${CHATTY_SECONDS} s`);
  const chatty = [];
  for (const n of CHATTY_STORED) {
    const r = await chattyRun(n);
    chatty.push(r);
    console.log(`    ${fmt(n).padStart(6)} stored: ${r.emitted} events emitted, ${r.received} received, last ${fmt(r.lastEventMs)} ms ` +
      `after the tools ended (out of the core at ${fmt(r.coreLastMs)} ms) (cards ${fmt(r.shownMs)} ms), ${r.tasksOver50} tasks over 50 ms (longest ${fmt(r.longestTaskMs)} ms), ` +
      `renderer CPU ${fmt(r.cpuPercent, 1)} %`);
  }
  for (const r of chatty) {
    expect(r.emitted > 0, `${r.stored} stored: the chatty tasks emitted events`);
    expect(Number.isFinite(r.shownMs), `${r.stored} stored: the three cards read Completed`);
    expect(r.received === r.emitted, `${r.stored} stored: every event received (${r.received}/${r.emitted})`);
    expect(Number.isFinite(r.lastEventMs) && Number.isFinite(r.cpuPercent), `${r.stored} stored: the delays and CPU were read`);
    check(r.lastEventMs <= TARGETS.lastEventMs, `${r.stored} stored: last event within ${TARGETS.lastEventMs} ms: ${fmt(r.lastEventMs)} ms`);
    check(r.tasksOver50 === 0, `${r.stored} stored: no main-thread task over ${TARGETS.chattyTaskMs} ms: ${r.tasksOver50}`);
  }
  const [none, some] = chatty;
  const delayRatio = Math.max(some.lastEventMs, 100) / Math.max(none.lastEventMs, 100);
  check(delayRatio <= TARGETS.chattyRatio, `last-event delay with ${count(some.stored)} stored within ${TARGETS.chattyRatio}x of none: ${fmt(delayRatio, 2)}x`);
  const cpuRatio = Math.max(some.cpuPercent, 5) / Math.max(none.cpuPercent, 5);
  check(cpuRatio <= TARGETS.chattyRatio, `renderer CPU with ${count(some.stored)} stored within ${TARGETS.chattyRatio}x of none: ${fmt(cpuRatio, 2)}x`);

  if (faults.length) {
    console.log(`${faults.length} fault(s): the benchmark did not measure what it prints`);
    process.exit(1);
  }
  if (failures.length) {
    console.log(`${failures.length} target(s) missed`);
    process.exit(1);
  }
  console.log(QUICK ? 'quick run: every stage measured' : 'all targets met');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
