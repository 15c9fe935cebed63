// Drives one kelvaro-headless process: one JSON request per line on its
// stdin, answers and events as JSON lines on its stdout.

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { createInterface } from 'node:readline';

// How long kelvaro-headless waits, after the end of its input, for answers
// of commands still running (kDrainLimit in src/host/headless/headless.cpp).
export const HOST_DRAIN_LIMIT_MS = 10_000;
// What the host may take beyond that on a loaded machine to end the
// commands' processes and exit.
const STOP_MARGIN_MS = 20_000;

export class Headless extends EventEmitter {
  #child;
  #pending = new Map();
  #answered = new Set();
  #nextId = 1;

  constructor(binary, { env, cwd, args = [] } = {}) {
    super();
    this.binary = binary;
    this.events = [];          // every {event, payload} in arrival order
    this.badLines = [];        // stdout lines that are not protocol objects
    this.stderr = '';
    this.exitStatus = null;
    this.#child = spawn(binary, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.pid = this.#child.pid;
    this.#child.stdin.on('error', () => {});
    this.#child.stderr.setEncoding('utf8');
    this.#child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      if (this.stderr.length > 200_000) this.stderr = this.stderr.slice(-100_000);
    });
    createInterface({ input: this.#child.stdout }).on('line', (line) => this.#onLine(line));
    // Settles on 'close', once stdout and stderr are drained too: on 'exit'
    // the last of the host's stderr may still be in flight.
    this.exited = new Promise((resolve) => {
      this.#child.on('close', (code, signal) => {
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
      this.#child.on('error', (error) => {
        this.exitStatus = { code: null, signal: null, error };
        resolve(this.exitStatus);
      });
    });
  }

  #onLine(line) {
    if (process.env.KELVARO_TRACE_HEADLESS) process.stderr.write(`<< ${line}\n`);
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.badLines.push(line);
      return;
    }
    if (msg && typeof msg === 'object' && typeof msg.event === 'string' && 'payload' in msg) {
      this.events.push({ event: msg.event, payload: msg.payload });
      this.emit('event', msg.event, msg.payload);
      return;
    }
    const waiter = msg && typeof msg === 'object' ? this.#pending.get(msg.id)?.resolve : undefined;
    if (!waiter || ('ok' in msg) === ('error' in msg)) {
      const again = msg && typeof msg === 'object' && this.#answered.has(msg.id);
      this.badLines.push(again ? `a second answer to request ${JSON.stringify(msg.id)}: ${line}` : line);
      return;
    }
    this.#pending.delete(msg.id);
    this.#answered.add(msg.id);
    waiter('error' in msg ? { error: msg.error } : { ok: msg.ok });
  }

  // The requests sent and not answered, as "cmd (id N)".
  unanswered() {
    return [...this.#pending].map(([id, { cmd }]) => `${cmd} (id ${id})`);
  }

  get running() {
    return this.exitStatus === null;
  }

  // Sends one request; resolves to {ok} or {error} as the host answered.
  // A request to a host that has ended stays unanswered, as it would in the
  // window, so callers that need an answer should race it with `exited`.
  call(cmd, args = {}) {
    const id = this.#nextId++;
    return new Promise((resolve) => {
      this.#pending.set(id, { resolve, cmd });
      const line = JSON.stringify({ id, cmd, args });
      if (process.env.KELVARO_TRACE_HEADLESS) process.stderr.write(`>> ${line}\n`);
      if (this.running) this.#child.stdin.write(`${line}\n`);
    });
  }

  // For the tests' own use: the result, or a thrown Error with the text.
  async invoke(cmd, args = {}) {
    const answer = await Promise.race([
      this.call(cmd, args),
      this.exited.then((s) => ({ error: `kelvaro-headless ended (${JSON.stringify(s)}) before answering ${cmd}` })),
    ]);
    if ('error' in answer) throw new Error(answer.error);
    return answer.ok;
  }

  // Resolves with the first event for which `match(name, payload)` holds,
  // looking at events already received too.
  waitForEvent(match, { timeout = 30_000, since = 0 } = {}) {
    for (const e of this.events.slice(since)) if (match(e.event, e.payload)) return Promise.resolve(e);
    return new Promise((resolve, reject) => {
      const onEvent = (event, payload) => {
        if (!match(event, payload)) return;
        clearTimeout(timer);
        this.off('event', onEvent);
        resolve({ event, payload });
      };
      const timer = setTimeout(() => {
        this.off('event', onEvent);
        reject(new Error('timed out waiting for an event from kelvaro-headless'));
      }, timeout);
      this.on('event', onEvent);
    });
  }

  // Ends the host as a closed window would: end of stdin, then a grace
  // period, then SIGKILL. After the end of its input the host itself waits
  // at most HOST_DRAIN_LIMIT_MS for answers still running (the start-up
  // probes of dependency_status often are, on a loaded machine), then ends
  // their processes and exits: the grace is longer than that by a margin
  // for a loaded machine, so that a host that ends by its own rules is
  // never killed. When the grace runs out all the same, the status says so,
  // with the requests that had no answer at the end of the input:
  // {code, signal, killed: {unanswered: ["cmd (id N)", ...]}}.
  async stop(graceMs = HOST_DRAIN_LIMIT_MS + STOP_MARGIN_MS) {
    if (!this.running) return this.exitStatus;
    const unanswered = this.unanswered();
    if (process.env.KELVARO_TRACE_HEADLESS) {
      process.stderr.write(`-- end of input; unanswered: ${unanswered.join(', ') || 'none'}\n`);
    }
    const started = Date.now();
    this.#child.stdin.end();
    let killed = false;
    const timer = setTimeout(() => {
      killed = true;
      this.#child.kill('SIGKILL');
    }, graceMs);
    const status = await this.exited;
    clearTimeout(timer);
    if (process.env.KELVARO_TRACE_HEADLESS) {
      process.stderr.write(`-- ended ${Date.now() - started} ms after the end of input: ${JSON.stringify(status)}\n`);
    }
    return killed ? { ...status, killed: { unanswered } } : status;
  }
}
