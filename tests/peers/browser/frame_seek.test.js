'use strict';
// Sequence movies as a review page in a browser steps through them: the
// service turns frames that carry their own number (the pattern of
// tests/support/numbered_frames.hpp) into a movie with the system's FFmpeg,
// and headless Chromium seeks to every frame, draws it on a canvas and reads
// the number back. Every frame k must show source frame first + k.
//
// Needs VEXMOOR_SERVICE_EXE (the service executable), FFmpeg and ffprobe
// (FFMPEG_PATH, FFPROBE_PATH; /usr/bin by default) and Chromium
// (CHROMIUM_PATH, /usr/bin/chromium by default; Debian's build decodes
// H.264). Without them the test is skipped, except under CI=true, where the
// set-up installs them and their absence is a failure.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const { Browser } = require('./chromium');

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const FFMPEG = process.env.FFMPEG_PATH || '/usr/bin/ffmpeg';
const FFPROBE = process.env.FFPROBE_PATH || '/usr/bin/ffprobe';
const PAGE = path.join(__dirname, 'frame_seek_page.html');
const FIRST = 1001;
const COUNT = 48;
const WIDTH = 256;
const HEIGHT = 144;

// The numbered-frame layout, as tests/support/numbered_frames.hpp draws it.
const COLUMNS = 8;
const ROWS = 4;
const CHECK_KEY = 0x5a;

function toolsMissing() {
  for (const [name, file] of [['Chromium', CHROMIUM], ['FFmpeg', FFMPEG], ['ffprobe', FFPROBE]]) {
    try {
      fs.accessSync(file, fs.constants.X_OK);
    } catch {
      return `${name} not found at ${file} (scripts/install-deps.sh --with-tests installs it)`;
    }
  }
  return null;
}

function patternWord(number) {
  const value = number & 0xffffff;
  const check = ((value & 0xff) ^ ((value >> 8) & 0xff) ^ (value >> 16) ^ CHECK_KEY) & 0xff;
  return (value | (check << 24)) >>> 0;
}

// Frame `number` as 8-bit grey: 255 in the cells of set bits.
function numberedPicture(number) {
  const picture = Buffer.alloc(WIDTH * HEIGHT);
  const word = patternWord(number);
  for (let bit = 0; bit < COLUMNS * ROWS; bit++) {
    if (!((word >>> bit) & 1)) continue;
    const column = bit % COLUMNS;
    const row = Math.floor(bit / COLUMNS);
    const top = Math.floor((row * HEIGHT) / (2 * ROWS));
    const bottom = Math.floor(((row + 1) * HEIGHT) / (2 * ROWS));
    const left = Math.floor((column * WIDTH) / COLUMNS);
    const right = Math.floor(((column + 1) * WIDTH) / COLUMNS);
    for (let y = top; y < bottom; y++) picture.fill(255, y * WIDTH + left, y * WIDTH + right);
  }
  return picture;
}

const run = promisify(execFile);

// PNG frames FIRST.. of the pattern, and a WAV as long as the shot, so the
// movie carries audio as review movies do.
async function writeShot(folder, seconds) {
  fs.mkdirSync(folder, { recursive: true });
  const raw = path.join(folder, '.frames.gray');
  const frames = [];
  for (let k = 0; k < COUNT; k++) frames.push(numberedPicture(FIRST + k));
  fs.writeFileSync(raw, Buffer.concat(frames));
  await run(FFMPEG, ['-v', 'error', '-y', '-f', 'rawvideo', '-pix_fmt', 'gray', '-video_size', `${WIDTH}x${HEIGHT}`,
    '-framerate', '24', '-i', raw, '-pix_fmt', 'rgb24', '-start_number', String(FIRST),
    path.join(folder, 'shot.%04d.png')]);
  fs.rmSync(raw);
  await run(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    path.join(folder, 'mix.wav')]);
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

// The service in a folder of its own (HOME, APPDATA, TMPDIR) on a free port,
// with the real FFmpeg and no token: its jobs transcode, then fail to upload.
async function startService(root) {
  if (!process.env.VEXMOOR_SERVICE_EXE) throw new Error('VEXMOOR_SERVICE_EXE must name the service executable');
  const home = path.join(root, 'service');
  fs.mkdirSync(home);
  const port = await freePort();
  const env = { ...process.env, HOME: home, APPDATA: home, TMPDIR: home, TRANSCODER_PORT: String(port),
    FFMPEG_PATH: FFMPEG, FFPROBE_PATH: FFPROBE };
  delete env.AUTH_TOKEN;
  const child = spawn(path.resolve(process.env.VEXMOOR_SERVICE_EXE), [], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const service = { base: `http://127.0.0.1:${port}`, child, output: '' };
  child.stdout.on('data', chunk => (service.output += chunk));
  child.stderr.on('data', chunk => (service.output += chunk));
  service.exited = new Promise(resolve => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  service.exited.then(() => process.off('exit', killOnExit));
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      await fetch(`${service.base}/health`);
      return service;
    } catch {
      if (child.exitCode !== null || Date.now() > deadline) {
        child.kill('SIGKILL');
        throw new Error(`the service did not start:\n${service.output}`);
      }
      await new Promise(resolve => setTimeout(resolve, 50));
    }
  }
}

async function stopService(service) {
  if (!service || service.child.exitCode !== null || service.child.signalCode !== null) return;
  service.child.kill('SIGTERM');
  const timer = setTimeout(() => service.child.kill('SIGKILL'), 20000);
  await service.exited;
  clearTimeout(timer);
}

// Asks the service for the movie and waits until the transcode is over;
// gives the movie's path.
async function transcodeShot(service, folder, settings) {
  const created = await fetch(`${service.base}/transcode-sequence`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: folder, playlist_id: 'playlist', settings }),
  });
  const reply = await created.json();
  assert.equal(created.status, 200, JSON.stringify(reply));
  const deadline = Date.now() + 60000;
  for (;;) {
    const job = await (await fetch(`${service.base}/job/${reply.job_id}`)).json();
    if (job.outputPath) return job.outputPath;
    if (job.status === 'error' || job.status === 'complete' || Date.now() > deadline)
      assert.fail(`no movie: ${JSON.stringify(job)}\n${service.output}`);
    await new Promise(resolve => setTimeout(resolve, 100));
  }
}

// Serves the page, and the movies with byte ranges as a media server does
// (the browser seeks through them).
function startFileServer(files) {
  const server = http.createServer((req, res) => {
    const file = files[new URL(req.url, 'http://x').pathname];
    if (req.method !== 'GET' || !file) return res.writeHead(404).end();
    const size = fs.statSync(file.path).size;
    const headers = { 'Content-Type': file.type, 'Accept-Ranges': 'bytes', 'Cache-Control': 'no-store' };
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
    if (!range) {
      res.writeHead(200, { ...headers, 'Content-Length': size });
      return fs.createReadStream(file.path).pipe(res);
    }
    const start = range[1] ? Number(range[1]) : size - Number(range[2]);
    const end = range[1] && range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
    res.writeHead(206, { ...headers, 'Content-Length': end - start + 1, 'Content-Range': `bytes ${start}-${end}/${size}` });
    fs.createReadStream(file.path, { start, end }).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function readInBrowser(browser, pageUrl, movieUrl, fps) {
  const page = await browser.newPage();
  try {
    await page.send('Page.enable');
    await page.send('Page.setLifecycleEventsEnabled', { enabled: true });
    const navigation = await page.send('Page.navigate', { url: pageUrl });
    assert.equal(navigation.errorText, undefined, `navigating to ${pageUrl}`);
    await page.waitFor(
      e => e.method === 'Page.lifecycleEvent' && e.params.name === 'load' && e.params.loaderId === navigation.loaderId,
    );
    const { result, exceptionDetails } = await page.send('Runtime.evaluate', {
      expression: `readFrames(${JSON.stringify(movieUrl)}, ${fps}, ${COUNT})`,
      awaitPromise: true,
      returnByValue: true,
    });
    assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
    return result.value;
  } finally {
    await page.close();
  }
}

const missing = toolsMissing();
if (missing && process.env.CI === 'true') {
  test('Chromium, FFmpeg and ffprobe are installed', () => assert.fail(missing));
}

describe('a sequence movie stepped through in a browser', { skip: missing ?? false, timeout: 120000 }, () => {
  // H.264 with B-frames in MP4 and QuickTime, with and without audio.
  const cases = [
    { name: 'mp4-24', fps: 24, settings: { fps: 24 } },
    { name: 'mp4-23976-silent', fps: 24000 / 1001, settings: { fps: 23.976, useAudio: false } },
    { name: 'mov-25', fps: 25, settings: { fps: 25, container: 'mov' } },
  ];
  let root;
  let service;
  let files;
  let server;
  let browser;
  const movies = {};

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'vexmoor-frame-seek-'));
    [service, browser] = await Promise.all([startService(root), Browser.launch(CHROMIUM)]);
    files = { '/frame_seek_page.html': { path: PAGE, type: 'text/html; charset=utf-8' } };
    for (const c of cases) {
      const folder = path.join(root, c.name);
      await writeShot(folder, COUNT / c.fps);
      const movie = await transcodeShot(service, folder, c.settings);
      movies[c.name] = movie;
      files[`/${c.name}${path.extname(movie)}`] = { path: movie, type: 'video/mp4' };
    }
    server = await startFileServer(files);
  });

  after(async () => {
    await browser?.close();
    server?.close();
    await stopService(service);
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  for (const c of cases) {
    test(`${c.name}: every frame k shows source frame ${FIRST} + k`, async () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      const movieUrl = `${base}/${c.name}${path.extname(movies[c.name])}`;
      const seen = await readInBrowser(browser, `${base}/frame_seek_page.html`, movieUrl, c.fps);
      assert.equal(seen.width, WIDTH);
      assert.equal(seen.height, HEIGHT);
      assert.ok(Math.abs(seen.duration - COUNT / c.fps) < 0.5 / c.fps, `duration ${seen.duration}`);
      const expected = Array.from({ length: COUNT }, (_, k) => FIRST + k);
      assert.deepEqual(seen.frames.map(f => f.number), expected);
      // The frame presented starts where frame k starts: no shift by the encoder's delay.
      seen.frames.forEach((f, k) => assert.ok(Math.abs(f.mediaTime - k / c.fps) < 0.25 / c.fps,
        `frame ${k} presented at ${f.mediaTime}`));
    });
  }
});
