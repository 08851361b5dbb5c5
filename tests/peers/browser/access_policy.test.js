'use strict';
// The access policy as a real browser meets it: headless Chromium loads a
// small page from several origins and the page reports what its fetches and
// its WebSocket got from the service. Refusals are checked on the wire too
// (the service's 403, seen through DevTools), so a request the browser
// blocked by itself cannot pass for one the service refused.
//
// Needs VEXMOOR_SERVICE_EXE (the service executable) and Chromium
// (CHROMIUM_PATH, /usr/bin/chromium by default). Without Chromium the test is
// skipped, except under CI=true, where the set-up installs it and its absence
// is a failure.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { Browser } = require('./chromium');
const { loadApi } = require('../lib/openapi_check');

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const PAGE = path.join(__dirname, 'access_page.html');
const TOKEN = 'browser-test-token';
// A foreign name that the browser resolves to 127.0.0.1, as DNS rebinding would.
const FOREIGN = 'evil.example';
const WARNING = 'Refused request from origin';

function chromiumMissing() {
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
    return null;
  } catch {
    return `Chromium not found at ${CHROMIUM} (scripts/install-deps.sh --with-tests installs it)`;
  }
}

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

function canConnect(port) {
  return new Promise(resolve => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => socket.end(() => resolve(true)));
    socket.once('error', () => resolve(false));
  });
}

// The service in a folder of its own (HOME, APPDATA, TMPDIR) on a free port,
// with `allowedOrigins` as TRANSCODER_ALLOWED_ORIGINS (unset when undefined).
async function startService(root, name, allowedOrigins) {
  if (!process.env.VEXMOOR_SERVICE_EXE) throw new Error('VEXMOOR_SERVICE_EXE must name the service executable');
  const exe = path.resolve(process.env.VEXMOOR_SERVICE_EXE);
  const home = path.join(root, name);
  fs.mkdirSync(home);
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    APPDATA: home,
    TMPDIR: home,
    TRANSCODER_PORT: String(port),
    FFMPEG_PATH: path.join(home, 'no-ffmpeg'),
    FFPROBE_PATH: path.join(home, 'no-ffprobe'),
    AUTH_TOKEN: TOKEN,
  };
  delete env.TRANSCODER_ALLOWED_ORIGINS;
  if (allowedOrigins !== undefined) env.TRANSCODER_ALLOWED_ORIGINS = allowedOrigins;
  const child = spawn(exe, [], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const service = { name, port, child, output: '' };
  child.stdout.on('data', chunk => (service.output += chunk));
  child.stderr.on('data', chunk => (service.output += chunk));
  service.exited = new Promise(resolve => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  service.exited.then(() => process.off('exit', killOnExit));
  child.once('error', error => (service.output += `\n${error}`));
  const deadline = Date.now() + 30000;
  while (!(await canConnect(port))) {
    if (child.exitCode !== null || child.signalCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`service '${name}' did not start listening:\n${service.output}`);
    }
    await new Promise(resolve => setTimeout(resolve, 20));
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

// Serves the page to whatever name the browser asked for: 127.0.0.1, a
// .localhost name or the foreign one all reach it.
function startPageServer() {
  const page = fs.readFileSync(PAGE);
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && new URL(req.url, 'http://x').pathname === '/access_page.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(page);
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Opens `url` in a new tab and gives back what the page reports, with the
// DevTools events of the tab to check the wire.
async function visit(browser, url, evaluate = 'window.accessResults') {
  const page = await browser.newPage();
  try {
    await page.send('Network.enable');
    await page.send('Page.enable');
    await page.send('Page.setLifecycleEventsEnabled', { enabled: true });
    const navigation = await page.send('Page.navigate', { url });
    assert.equal(navigation.errorText, undefined, `navigating to ${url}`);
    // The load of this navigation (not the blank page's): the page's script has run.
    await page.waitFor(
      e => e.method === 'Page.lifecycleEvent' && e.params.name === 'load' && e.params.loaderId === navigation.loaderId,
    );
    const { result, exceptionDetails } = await page.send('Runtime.evaluate', {
      expression: evaluate,
      awaitPromise: true,
      returnByValue: true,
    });
    assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
    return { value: result.value, page };
  } catch (e) {
    await page.close();
    throw e;
  }
}

// The status the service answered to `method url`, as the network saw it.
async function wireStatus(page, method, url) {
  const sent = await page.waitFor(
    e => e.method === 'Network.requestWillBeSent' && e.params.request.method === method && e.params.request.url === url,
  );
  const received = await page.waitFor(
    e => e.method === 'Network.responseReceivedExtraInfo' && e.params.requestId === sent.params.requestId,
  );
  return received.params.statusCode;
}

// The status of the WebSocket handshake: 101, or the refusal's code.
async function handshakeStatus(page) {
  const event = await page.waitFor(
    e => e.method === 'Network.webSocketHandshakeResponseReceived' || e.method === 'Network.webSocketFrameError',
  );
  if (event.method === 'Network.webSocketHandshakeResponseReceived') return event.params.response.status;
  const code = /response code: (\d+)/.exec(event.params.errorMessage);
  return code ? Number(code[1]) : event.params.errorMessage;
}

// What the page got from the service (`svc` in its address), held to the
// service's own API document.
async function checkAgainstDocument(url, value) {
  const api = await loadApi(`http://127.0.0.1:${new URL(url).searchParams.get('svc')}`);
  for (const [method, path, answer] of [['GET', '/queue', value.queue], ['PUT', '/settings', value.settings]]) {
    api.checkAnswer({ method, path, status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
  }
  for (const message of value.channel.messages) api.checkMessage('server', message);
}

async function expectAllowed(browser, url, origin) {
  const { value, page } = await visit(browser, url);
  try {
    await checkAgainstDocument(url, value);
    assert.equal(value.origin, origin);
    assert.deepEqual(value.queue, { status: 200, body: { jobs: [], paused: false } });
    assert.deepEqual(value.settings, { status: 200, body: { success: true } });
    assert.equal(value.channel.open, true, JSON.stringify(value.channel));
    assert.deepEqual(value.channel.messages, [
      { type: 'queue', jobs: [], paused: false },
      { type: 'auth_token', token: TOKEN },
    ]);
    assert.equal(await handshakeStatus(page), 101);
  } finally {
    await page.close();
  }
}

async function expectRefused(browser, url, service, origin) {
  const base = `http://127.0.0.1:${service.port}`;
  const { value, page } = await visit(browser, url);
  try {
    assert.equal(value.origin, origin);
    assert.match(value.queue.error ?? '', /TypeError/, JSON.stringify(value.queue));
    assert.match(value.settings.error ?? '', /TypeError/, JSON.stringify(value.settings));
    assert.deepEqual(value.channel, { error: 'closed', code: 1006, messages: [] });
    // Refused by the service, not by the browser on its own.
    assert.equal(await wireStatus(page, 'GET', `${base}/queue`), 403);
    assert.equal(await wireStatus(page, 'OPTIONS', `${base}/settings`), 403);
    assert.equal(await handshakeStatus(page), 403);
  } finally {
    await page.close();
  }
}

const missing = chromiumMissing();
if (missing && process.env.CI === 'true') {
  test('Chromium is installed', () => assert.fail(missing));
}

describe('the service as a browser meets it', { skip: missing ?? false, timeout: 60000 }, () => {
  let root;
  let browser;
  let pages;
  let strict; // TRANSCODER_ALLOWED_ORIGINS unset
  let fileApp; // TRANSCODER_ALLOWED_ORIGINS=null
  let open; // TRANSCODER_ALLOWED_ORIGINS=*

  const served = (host, service) => `http://${host}:${pages.address().port}/access_page.html?svc=${service.port}`;
  const fromFile = service => `${pathToFileURL(PAGE).href}?svc=${service.port}`;
  const pageOrigin = host => `http://${host}:${pages.address().port}`;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'vexmoor-browser-'));
    [strict, fileApp, open, pages] = await Promise.all([
      startService(root, 'strict', undefined),
      startService(root, 'file-app', 'null'),
      startService(root, 'open', '*'),
      startPageServer(),
    ]);
    browser = await Browser.launch(CHROMIUM, { resolverRules: [`MAP ${FOREIGN} 127.0.0.1`] });
  });

  after(async () => {
    await browser?.close();
    pages?.close();
    await Promise.all([strict, fileApp, open].map(stopService));
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  // First, before the desktop shell's page: its refusal must be explained all the same.
  test('a page from a foreign name that resolves to loopback is refused', async () => {
    await expectRefused(browser, served(FOREIGN, strict), strict, pageOrigin(FOREIGN));
    await expectRefused(browser, served(FOREIGN, strict), strict, pageOrigin(FOREIGN));
    await expectRefused(browser, served(FOREIGN, fileApp), fileApp, pageOrigin(FOREIGN));
  });

  test('a file:// page (Origin: null) is refused by default', async () => {
    await expectRefused(browser, fromFile(strict), strict, 'null');
  });

  test('a file:// page may use the service with TRANSCODER_ALLOWED_ORIGINS=null', async () => {
    await expectAllowed(browser, fromFile(fileApp), 'null');
  });

  test('a page from a loopback origin may use the service', async () => {
    await expectAllowed(browser, served('127.0.0.1', strict), pageOrigin('127.0.0.1'));
    await expectAllowed(browser, served('localhost', strict), pageOrigin('localhost'));
  });

  test('a page under .localhost (Tauri on Windows) may use the service', async () => {
    await expectAllowed(browser, served('tauri.localhost', strict), pageOrigin('tauri.localhost'));
  });

  test('TRANSCODER_ALLOWED_ORIGINS=* lets every origin in', async () => {
    await expectAllowed(browser, served(FOREIGN, open), pageOrigin(FOREIGN));
  });

  test('navigating to the service under a foreign name is refused (DNS rebinding)', async () => {
    for (const service of [strict, open]) {
      const url = `http://${FOREIGN}:${service.port}/queue`;
      const { value, page } = await visit(browser, url, 'document.body.innerText');
      try {
        const api = await loadApi(`http://127.0.0.1:${service.port}`);
        api.checkAnswer({ method: 'GET', path: '/queue', status: 403, contentType: 'application/json', body: value });
        assert.deepEqual(JSON.parse(value), { detail: 'Invalid Host header' });
        assert.equal(await wireStatus(page, 'GET', url), 403);
      } finally {
        await page.close();
      }
    }
  });

  test('each refused origin is logged once, naming the variable to set', () => {
    const warnings = strict.output.split('\n').filter(line => line.includes(WARNING));
    assert.equal(warnings.length, 2, strict.output);
    for (const line of warnings) assert.match(line, /\[WARNING\]/);
    assert.match(warnings[0], new RegExp(`origin '${pageOrigin(FOREIGN)}'`));
    assert.match(warnings[1], /origin 'null'/);
    assert.match(warnings[1], /TRANSCODER_ALLOWED_ORIGINS=null/);
    assert.ok(!open.output.includes(WARNING), open.output);
  });
});
