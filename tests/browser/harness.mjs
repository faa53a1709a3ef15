// Shared fixtures of the browser tests: the agent and the relay simulator as child processes on
// loopback, headless Chromium, and bounded waits. Every child is killed when the test file ends.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

export const agent_binary = process.env.OSTREVAN_BINARY;
export const relay_sim_binary = process.env.OSTREVAN_RELAY_SIM;

const children = new Set();
const temp_dirs = new Set();

// A test that fails half-way still leaves no process or directory behind.
function killAll() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  children.clear();
  for (const dir of temp_dirs) rmSync(dir, { recursive: true, force: true });
  temp_dirs.clear();
}
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    killAll();
    process.exit(1);
  });
}
after(killAll);

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A port that was free a moment ago on 127.0.0.1 (the kernel picks it, we close it at once).
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function makeTempDir(name = 'ostrevan-browser-') {
  const dir = mkdtempSync(path.join(os.tmpdir(), name));
  temp_dirs.add(dir);
  return dir;
}

// A child process whose stdout is kept line by line, so tests can wait for a line.
class ChildProcess {
  constructor(name, binary, args, options = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    children.add(this.child);
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        children.delete(this.child);
        resolve({ code, signal });
      });
    });
    let pending = '';
    const onData = (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        this.addLine(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
    };
    this.child.stdout.setEncoding('utf8').on('data', onData);
    this.child.stderr.setEncoding('utf8').on('data', onData);
    this.child.stdin.on('error', () => {}); // a child that already ended
  }

  addLine(line) {
    this.lines.push(line);
    this.waiters = this.waiters.filter((w) => !w.check());
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  output() {
    return `${this.name} output:\n  ${this.lines.join('\n  ')}`;
  }

  // Resolves with the first line (from line index `from` on) that matches; rejects after timeout
  // with this output and that of the processes in `also`.
  waitForLine(pattern, { timeout = 10000, from = 0, also = [] } = {}) {
    const matches = (line) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line));
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          for (let i = from; i < this.lines.length; i++) {
            if (matches(this.lines[i])) {
              clearTimeout(timer);
              resolve(this.lines[i]);
              return true;
            }
          }
          return false;
        },
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        const outputs = [this, ...also].map((p) => p.output()).join('\n');
        reject(new Error(`${this.name}: no line matching ${pattern} within ${timeout} ms\n${outputs}`));
      }, timeout);
      if (!waiter.check()) this.waiters.push(waiter);
    });
  }

  // Ends the process with `signal`, then SIGKILL if it is still there after `grace_ms`.
  async stop(signal = 'SIGINT', grace_ms = 5000) {
    if (!this.running) return this.exited;
    this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), grace_ms);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// The relay simulator on a port of its own choosing (or `port`).
export class RelaySim extends ChildProcess {
  static async start({ port = 0 } = {}) {
    if (!relay_sim_binary) throw new Error('OSTREVAN_RELAY_SIM is not set');
    const sim = new RelaySim('relay-sim', relay_sim_binary, ['--port', String(port)]);
    // "Relay simulator listening on ws://127.0.0.1:PORT/ws/ (port PORT)"
    const listening = /^Relay simulator listening on .* \(port (\d+)\)$/;
    const line = await sim.waitForLine(listening, { timeout: 10000 });
    sim.port = Number(line.match(listening)[1]);
    return sim;
  }

  get address() {
    return `ws://127.0.0.1:${this.port}/ws/`;
  }

  command(text) {
    this.child.stdin.write(`${text}\n`);
  }
}

// Writes conf.json for an agent whose panel listens on panel_host:panel_port (an empty host: every
// interface) and whose link dials ws://127.0.0.1:relay_port/ws/.
export function writeConf(dir, { panel_port, relay_port, account = 'acme', lang = 'en', panel_host = '127.0.0.1' }) {
  const conf = {
    Server: { Host: '127.0.0.1', Port: String(relay_port), Secure: 'no' },
    Account: account,
    Id: '7',
    ControlPanel: { Host: panel_host, Port: String(panel_port) },
    Auth: { User: 'printer-bot', API_key: 'k-123' },
    Lang: lang,
  };
  const file = path.join(dir, 'conf.json');
  writeFileSync(file, `${JSON.stringify(conf, null, 2)}\n`, { mode: 0o600 });
  return file;
}

export function readConf(file) {
  return JSON.parse(readFileSync(file, 'utf8'));
}

// The agent with its own conf.json, started and waited for until its panel answers.
export class Agent extends ChildProcess {
  static async start({ relay_port, panel_port, panel_host, account, lang, dir } = {}) {
    if (!agent_binary) throw new Error('OSTREVAN_BINARY is not set');
    panel_port ??= await freePort();
    relay_port ??= await freePort(); // nothing listens there unless a test says so
    dir ??= makeTempDir();
    const conf_file = writeConf(dir, { panel_port, relay_port, account, lang, panel_host });
    const agent = new Agent('agent', agent_binary, ['-c', conf_file], { cwd: dir });
    agent.dir = dir;
    agent.conf_file = conf_file;
    agent.panel_port = panel_port;
    agent.relay_port = relay_port;
    await agent.waitForPanel();
    return agent;
  }

  // The same agent again, on the same ports and configuration file.
  async restart() {
    const again = new Agent('agent', agent_binary, ['-c', this.conf_file], { cwd: this.dir });
    Object.assign(again, { dir: this.dir, conf_file: this.conf_file });
    Object.assign(again, { panel_port: this.panel_port, relay_port: this.relay_port });
    await again.waitForPanel();
    return again;
  }

  get url() {
    return `http://127.0.0.1:${this.panel_port}/`;
  }

  async waitForPanel(timeout = 10000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      if (!this.running) throw new Error(`agent ended before its panel answered\n${this.output()}`);
      try {
        const reply = await fetch(this.url, { signal: AbortSignal.timeout(1000) });
        await reply.arrayBuffer();
        if (reply.ok) return;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`panel did not answer at ${this.url}\n${this.output()}`);
      await sleep(50);
    }
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

// Waits until `selector` in the page has the text `text` (and the class `class_name` if given).
export async function waitForElement(page, selector, { text, class_name, timeout = 10000 } = {}) {
  try {
    await page.waitForFunction(
      ([sel, want_text, want_class]) => {
        const el = document.querySelector(sel);
        if (!el) return false;
        if (want_text !== null && el.textContent !== want_text) return false;
        if (want_class !== null && el.className !== want_class) return false;
        return true;
      },
      [selector, text ?? null, class_name ?? null],
      { timeout, polling: 50 },
    );
  } catch (error) {
    const now = await page.evaluate((sel) => document.querySelector(sel)?.outerHTML ?? '(none)', selector);
    throw new Error(`${selector} never became ${JSON.stringify({ text, class_name })}; it is ${now}`, {
      cause: error,
    });
  }
}
