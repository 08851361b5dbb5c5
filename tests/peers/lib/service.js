'use strict';
// The real service for Node end-to-end tests: started in a folder of its own
// (HOME, APPDATA, TMPDIR) on a free loopback port, and a client whose every
// answer and WebSocket message is checked against the service's own API
// document (openapi_check.js) before the test sees it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { loadApi } = require('./openapi_check');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function answersRoot(port) {
  try {
    return (await fetch(`http://127.0.0.1:${port}/`)).status === 200;
  } catch {
    return false;
  }
}

// Starts VEXMOOR_SERVICE_EXE with its home in `home` (created) and `env`
// added; resolves once GET / answers.
async function startService(home, env = {}) {
  if (!process.env.VEXMOOR_SERVICE_EXE) throw new Error('VEXMOOR_SERVICE_EXE must name the service executable');
  fs.mkdirSync(home, { recursive: true });
  const port = await freePort();
  const childEnv = { ...process.env, HOME: home, APPDATA: home, TMPDIR: home, TRANSCODER_PORT: String(port), ...env };
  delete childEnv.TRANSCODER_ALLOWED_ORIGINS;
  const child = spawn(path.resolve(process.env.VEXMOOR_SERVICE_EXE), [], { cwd: home, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const service = { port, child, output: '', base: `http://127.0.0.1:${port}` };
  child.stdout.on('data', chunk => (service.output += chunk));
  child.stderr.on('data', chunk => (service.output += chunk));
  service.exited = new Promise(resolve => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  service.exited.then(() => process.off('exit', killOnExit));
  const deadline = Date.now() + 30000;
  while (!(await answersRoot(port))) {
    if (child.exitCode !== null || child.signalCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the service did not start:\n${service.output}`);
    }
    await new Promise(resolve => setTimeout(resolve, 50));
  }
  return service;
}

async function stopService(service) {
  if (!service || service.child.exitCode !== null || service.child.signalCode !== null) return;
  service.child.kill('SIGTERM');
  const timer = setTimeout(() => service.child.kill('SIGKILL'), 20000);
  await service.exited;
  clearTimeout(timer);
}

// A WebSocket to /ws whose messages, both ways, are checked against the document.
class CheckedChannel {
  constructor(api, url) {
    this.api = api;
    this.messages = [];
    this.waiters = [];
    this.failures = [];
    this.socket = new WebSocket(url);
    this.socket.addEventListener('message', event => {
      const message = JSON.parse(event.data);
      try {
        api.checkMessage('server', message);
      } catch (e) {
        this.failures.push(e);
      }
      this.messages.push(message);
      this.waiters = this.waiters.filter(waiter => !waiter(message));
    });
    this.opened = new Promise((resolve, reject) => {
      this.socket.addEventListener('open', resolve, { once: true });
      this.socket.addEventListener('error', () => reject(new Error(`WebSocket to ${url} failed`)), { once: true });
    });
  }

  send(message) {
    this.api.checkMessage('client', message);
    this.socket.send(JSON.stringify(message));
  }

  // The first message, from now or already received, for which `wanted` is true.
  next(wanted, { timeoutMs = 60000, from = 0 } = {}) {
    const seen = this.messages.slice(from).find(wanted);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no such WebSocket message within ${timeoutMs} ms; got ${JSON.stringify(this.messages)}`)), timeoutMs);
      this.waiters.push(message => {
        if (!wanted(message)) return false;
        clearTimeout(timer);
        resolve(message);
        return true;
      });
    });
  }

  // Throws the first message that did not match the document.
  checked() {
    if (this.failures.length > 0) throw this.failures[0];
  }

  close() {
    this.socket.close();
  }
}

// Requests to one running service; every answer is checked against its
// document before it is returned as {status, headers, text, json}.
class CheckedClient {
  constructor(service, api) {
    this.service = service;
    this.api = api;
    this.answers = 0;
  }

  static async connect(service) {
    return new CheckedClient(service, await loadApi(service.base));
  }

  // `json`: a value sent as a JSON body; `form`: a FormData; `body`: raw text.
  async request(method, target, { json, form, body, headers = {} } = {}) {
    const init = { method, headers: { ...headers } };
    if (json !== undefined) {
      init.body = JSON.stringify(json);
      init.headers['Content-Type'] = 'application/json';
    } else if (form !== undefined) {
      init.body = form;
    } else if (body !== undefined) {
      init.body = body;
    }
    const answer = await fetch(this.service.base + target, init);
    const text = await answer.text();
    const contentType = answer.headers.get('content-type') ?? '';
    const path = new URL(target, this.service.base).pathname;
    this.api.checkAnswer({ method, path, status: answer.status, contentType, body: text });
    this.answers += 1;
    return { status: answer.status, headers: answer.headers, text, json: () => JSON.parse(text) };
  }

  async channel() {
    const channel = new CheckedChannel(this.api, `ws://127.0.0.1:${this.service.port}/ws`);
    await channel.opened;
    return channel;
  }
}

module.exports = { freePort, startService, stopService, CheckedClient, CheckedChannel };
