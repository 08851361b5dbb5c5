'use strict';
// Headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands on fd 3, answers and events on fd 4,
// each message JSON ended by a NUL byte). No network beyond loopback: every
// name resolves to nothing unless the caller maps it or it is a loopback one.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
  '--mute-audio',
  '--disable-breakpad',
  '--remote-debugging-pipe',
];

class Browser extends EventEmitter {
  constructor(child, dir) {
    super();
    this.child = child;
    this.dir = dir;
    this.nextId = 1;
    this.pending = new Map();
    this.stderr = '';
    this.exited = new Promise(resolve => child.once('exit', (code, signal) => resolve({ code, signal })));
    // A test runner that ends early must not leave the browser behind.
    const killOnExit = () => child.kill('SIGKILL');
    process.once('exit', killOnExit);
    this.exited.then(() => process.off('exit', killOnExit));
    child.stderr.on('data', chunk => {
      this.stderr = (this.stderr + chunk).slice(-8192);
    });
    let buffered = '';
    child.stdio[4].on('data', chunk => {
      buffered += chunk.toString('utf8');
      let end;
      while ((end = buffered.indexOf('\0')) >= 0) {
        const message = JSON.parse(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        this.dispatch(message);
      }
    });
    // Writes to a browser that has gone fail through `gone` instead.
    child.stdio[3].on('error', () => {});
    this.exited.then(({ code, signal }) => {
      this.gone = new Error(`chromium exited (${code ?? signal}): ${this.stderr}`);
      for (const { reject } of this.pending.values()) reject(this.gone);
      this.pending.clear();
    });
  }

  // Starts Chromium with a new empty profile; `resolverRules` maps extra
  // names. HOME and the XDG folders point into the profile's folder too, so
  // nothing lands in the real home folder.
  static launch(executable, { resolverRules = [] } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexmoor-chromium-'));
    const rules = [...resolverRules, 'MAP * ~NOTFOUND', 'EXCLUDE localhost', 'EXCLUDE *.localhost', 'EXCLUDE 127.0.0.1'];
    const args = [
      ...FLAGS,
      `--user-data-dir=${path.join(dir, 'profile')}`,
      `--host-resolver-rules=${rules.join(', ')}`,
      'about:blank',
    ];
    const env = {
      ...process.env,
      HOME: dir,
      XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_CACHE_HOME: path.join(dir, 'cache'),
    };
    const child = spawn(executable, args, { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    return new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('spawn', () => resolve(new Browser(child, dir)));
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
      return;
    }
    this.emit('event', message);
  }

  send(method, params = {}, sessionId) {
    if (this.gone) return Promise.reject(this.gone);
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  // A new tab with its own session; events of that session reach `onEvent`.
  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    return new Page(this, targetId, sessionId);
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.events = [];
    this.waiters = [];
    this.listener = message => {
      if (message.sessionId !== sessionId) return;
      this.events.push(message);
      this.waiters = this.waiters.filter(w => !(w.match(message) && (w.resolve(message), true)));
    };
    browser.on('event', this.listener);
  }

  send(method, params) {
    return this.browser.send(method, params, this.sessionId);
  }

  // The first event (already seen or still to come) that `match` accepts;
  // fails when the browser goes away first.
  waitFor(match) {
    const seen = this.events.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      this.waiters.push({ match, resolve });
      this.browser.exited.then(() => reject(this.browser.gone));
    });
  }

  async close() {
    this.browser.off('event', this.listener);
    await this.browser.send('Target.closeTarget', { targetId: this.targetId });
  }
}

module.exports = { Browser };
