'use strict';
// The Windows build end to end: vexmoor-transcoder.exe runs under Wine, with
// the Windows stand-in FFmpeg (stand_in_ffmpeg.cpp, copied as ffmpeg.exe and
// ffprobe.exe) and the stand-in media service (tests/peers) on the Linux side.
// What it covers is what only the real Windows program can get wrong: wide
// paths and APPDATA, command lines of child processes, Schannel, Ctrl-C,
// the burn-in's font path and text escaping.
//
// Needs VEXMOOR_WINDOWS_EXE (cacert.pem and the burn-in font beside it),
// VEXMOOR_STAND_IN_FFMPEG (the stand-in's .exe), WINEPREFIX and wine; the
// burn-in comparison also VEXMOOR_LINUX_EXE (the Linux build's service) and
// the system FFmpeg. Without them the tests are skipped, except under
// CI=true, where their absence is a failure.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const burnIn = require('./burn_in_support');

const PEERS_DIR = path.resolve(__dirname, '..', 'peers');
const { BURN_IN_FONT } = burnIn;
const NVENC_LISTING = 'Encoders:\n ------\n V....D h264_nvenc  H.264 encoder\n';
const SOURCE_NAME = 'clip Zoë 1.mov';
// A first start in a fresh prefix sets the prefix up: tens of seconds.
const READY_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 20_000;

function missingInputs() {
  const missing = [];
  const exe = process.env.VEXMOOR_WINDOWS_EXE;
  if (!exe) missing.push('VEXMOOR_WINDOWS_EXE is not set');
  else if (!fs.existsSync(exe)) missing.push(`VEXMOOR_WINDOWS_EXE names no file: ${exe}`);
  const standIn = process.env.VEXMOOR_STAND_IN_FFMPEG;
  if (!standIn) missing.push('VEXMOOR_STAND_IN_FFMPEG is not set');
  else if (!fs.existsSync(standIn)) missing.push(`VEXMOOR_STAND_IN_FFMPEG names no file: ${standIn}`);
  // Without a prefix of its own, Wine would make one in the home folder.
  if (!process.env.WINEPREFIX) missing.push('WINEPREFIX is not set');
  if (spawnSync('wine', ['--version'], { stdio: 'ignore' }).error) missing.push('wine is not installed');
  if (!fs.existsSync(path.join(PEERS_DIR, 'node_modules'))) {
    missing.push('tests/peers/node_modules is missing (scripts/setup-test-peers.sh)');
  }
  return missing.length ? missing.join('; ') : null;
}

const SKIP = missingInputs();

// The environment of every Wine process: nothing the service reads leaks in
// from ours (a Unix SSL_CERT_FILE would reach it as a bogus Windows path).
function wineEnv(root, extra = {}) {
  const env = { ...process.env };
  for (const name of ['SSL_CERT_FILE', 'API_URL', 'AUTH_TOKEN', 'FFMPEG_PATH', 'FFPROBE_PATH',
    'TRANSCODER_PORT', 'TRANSCODER_ALLOWED_ORIGINS', 'APPDATA', 'TEMP', 'TMP']) {
    delete env[name];
  }
  return {
    ...env,
    HOME: path.join(root, 'home'),
    WINEDEBUG: '-all',
    // Wine reads and writes Unix names and command lines in the locale's
    // encoding: it must be UTF-8 for the non-ASCII names below.
    LANG: 'C.UTF-8',
    LC_ALL: 'C.UTF-8',
    ...extra,
  };
}

function run(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${file} ${args.join(' ')} failed: ${err.message}\n${stderr}`));
      else resolve(stdout.trim());
    });
  });
}

const toWindows = (unixPath, env) => run('winepath', ['-w', unixPath], env);
const toUnix = (windowsPath, env) => run('winepath', ['-u', windowsPath], env);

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

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

async function waitFor(check, timeoutMs, intervalMs = 200) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) return null;
    await sleep(intervalMs);
  }
}

// Ended processes of Wine programs may stay as zombies: those count as gone.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

// Unix processes whose command line (Wine writes the Windows one there)
// passes `match`.
function processes(match) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').filter(Boolean);
    } catch {
      continue;
    }
    if (argv.length && match(argv) && alive(Number(entry))) found.push({ pid: Number(entry), argv });
  }
  return found;
}

function tail(text, lines = 40) {
  return text.split('\n').slice(-lines).join('\n');
}

// ffmpeg.exe and ffprobe.exe in `dir`, with an encoder listing and any
// further control files of the stand-in.
function makeStandIns(dir, controls = {}) {
  fs.mkdirSync(dir, { recursive: true });
  for (const name of ['ffmpeg.exe', 'ffprobe.exe']) {
    fs.copyFileSync(process.env.VEXMOOR_STAND_IN_FFMPEG, path.join(dir, name));
  }
  for (const [name, text] of Object.entries({ listing: NVENC_LISTING, ...controls })) {
    fs.writeFileSync(path.join(dir, name), text);
  }
}

// The stand-in's `calls`: one argument vector per FFmpeg start.
function readCalls(dir) {
  const file = path.join(dir, 'calls');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(line => line.replace(/\r$/, '').split('\t'));
}

// A transcode (not a test encode) of `source` with `encoder`.
function isTranscode(args, source, encoder) {
  const input = args.indexOf('-i');
  const codec = args.indexOf('-c:v');
  return input >= 0 && args[input + 1] === source && codec >= 0 && args[codec + 1] === encoder;
}

class Service {
  // The service runs under `cmd /c`, which sets APPDATA, TEMP and TMP: Wine
  // replaces those three with its own whatever the Unix environment says.
  // The .exe is then a Unix process of its own, found by its command line.
  constructor(ctx, { name, appData, ffmpegDir, env = {} }) {
    this.ctx = ctx;
    this.name = name;
    this.appData = appData;
    this.ffmpegDir = ffmpegDir;
    this.extraEnv = env;
    this.tempDir = path.join(ctx.root, `temp-${name}`);
    this.output = '';
    this.pid = null;
  }

  async start() {
    const { ctx } = this;
    fs.mkdirSync(this.appData, { recursive: true });
    fs.mkdirSync(this.tempDir, { recursive: true });
    this.port = await freePort();
    const appDataWin = await toWindows(this.appData, ctx.env);
    const tempWin = await toWindows(this.tempDir, ctx.env);
    for (const value of [appDataWin, tempWin]) {
      assert.doesNotMatch(value, /[&|<>^%"]/, `cmd would misread ${value}`);
    }
    const env = wineEnv(ctx.root, {
      TRANSCODER_PORT: String(this.port),
      FFMPEG_PATH: `${await toWindows(this.ffmpegDir, ctx.env)}\\ffmpeg.exe`,
      FFPROBE_PATH: `${await toWindows(this.ffmpegDir, ctx.env)}\\ffprobe.exe`,
      // Nothing listens there: an upload would fail here, never leave the machine.
      API_URL: 'http://localhost:9/api/v1',
      AUTH_TOKEN: 'wine-test-token',
      ...this.extraEnv,
    });
    const line = `set APPDATA=${appDataWin}&& set TEMP=${tempWin}&& set TMP=${tempWin}&& ${ctx.exeWin}`;
    this.child = spawn('wine', ['cmd', '/c', line], { cwd: ctx.root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise(resolve => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.child.once('exit', () => {
      this.childGone = true;
    });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', text => {
        this.output += text;
      });
    }
    ctx.services.add(this);

    const ready = await waitFor(async () => {
      if (this.childGone) return 'gone';
      try {
        const res = await fetch(this.url('/'), { signal: AbortSignal.timeout(2000) });
        await res.arrayBuffer();
        return 'ready';
      } catch {
        return null;
      }
    }, READY_TIMEOUT_MS, 300);
    assert.equal(ready, 'ready', `service ${this.name} did not start:\n${tail(this.output)}`);
    this.pid = this.findPid();
    assert.ok(this.pid, `no single ${ctx.exeWin} process`);
    return this;
  }

  url(route) {
    return `http://127.0.0.1:${this.port}${route}`;
  }

  async json(route, init = {}) {
    const res = await fetch(this.url(route), init);
    const text = await res.text();
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {
      body = text;
    }
    return { status: res.status, body };
  }

  findPid() {
    const exe = this.ctx.exeWin.toLowerCase();
    const found = processes(argv => argv[0].toLowerCase() === exe);
    return found.length === 1 ? found[0].pid : null;
  }

  // Ctrl-C to the .exe; resolves true when it has ended within the limit.
  async interrupt() {
    this.pid ??= this.findPid();
    if (this.pid && alive(this.pid)) process.kill(this.pid, 'SIGINT');
    return Boolean(await waitFor(() => !this.pid || !alive(this.pid), STOP_TIMEOUT_MS));
  }

  // Ends whatever is left of this instance, cleanly if it can.
  async stop() {
    if (!this.ctx.services.has(this)) return;
    if (!(await this.interrupt()) && alive(this.pid)) process.kill(this.pid, 'SIGKILL');
    if (!this.childGone) {
      const ended = await Promise.race([this.exited, sleep(10_000).then(() => null)]);
      if (!ended && !this.childGone) this.child.kill('SIGKILL');
    }
    this.ctx.services.delete(this);
  }
}

// The stand-in media service: HTTPS for its API, plain HTTP for storage.
async function startPeer(root) {
  const child = spawn(process.execPath, [path.join(PEERS_DIR, 'media_peer.js'), '--https', '--dir', root], {
    cwd: PEERS_DIR,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', chunk => {
    stderr += chunk;
  });
  const exited = new Promise(resolve => child.once('exit', resolve));
  const info = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', chunk => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) {
        try {
          resolve(JSON.parse(text.slice(0, end)));
        } catch (err) {
          reject(err);
        }
      }
    });
    child.once('exit', code => reject(new Error(`media peer exited (${code}): ${stderr}`)));
  });
  if (!info.ready) throw new Error(`media peer failed: ${info.error}`);
  const admin = async (route, init) => {
    const res = await fetch(`${info.admin_url}${route}`, init);
    return res.json();
  };
  const close = async () => {
    child.stdin.end();
    const ended = await Promise.race([exited.then(() => true), sleep(10_000).then(() => false)]);
    if (!ended) child.kill('SIGKILL');
  };
  return { info, admin, close };
}

async function waitForJobEnd(service, jobId) {
  let job = null;
  const ended = await waitFor(async () => {
    job = (await service.json(`/job/${jobId}`)).body;
    return ['complete', 'error', 'cancelled'].includes(job.status);
  }, 120_000, 500);
  assert.ok(ended, `job ${jobId} did not end: ${JSON.stringify(job)}\n${tail(service.output)}`);
  return job;
}

if (SKIP && process.env.CI === 'true') {
  test('Windows build under Wine', () => {
    assert.fail(`cannot run under CI: ${SKIP}`);
  });
} else {
  describe('vexmoor-transcoder.exe under Wine', { skip: SKIP ?? false }, () => {
    const ctx = { services: new Set() };
    // Last resort if the runner goes down mid-test: no service outlives it.
    const killLeft = () => {
      for (const service of ctx.services) if (service.pid && alive(service.pid)) process.kill(service.pid, 'SIGKILL');
    };

    before(async () => {
      process.once('exit', killLeft);
      ctx.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vexmoor-wine-'));
      fs.mkdirSync(path.join(ctx.root, 'home'));
      ctx.env = wineEnv(ctx.root);
      // A persistent server for the prefix, so that each Wine start does not
      // pay for a new one; it refuses (exit 2) when one already runs.
      const server = spawnSync('wineserver', ['-p'], { env: ctx.env, stdio: 'ignore' });
      assert.ok(!server.error && [0, 2].includes(server.status), `wineserver -p failed: ${server.error ?? server.status}`);
      // A private copy: its path names our instance alone among the Wine
      // processes, and a rebuild during the run cannot swap it.
      const bin = path.join(ctx.root, 'bin');
      fs.mkdirSync(bin);
      const exeSource = path.resolve(process.env.VEXMOOR_WINDOWS_EXE);
      fs.copyFileSync(exeSource, path.join(bin, 'vexmoor-transcoder.exe'));
      // What the executable reads beside it: the CA bundle, the burn-in font and its licence.
      for (const name of ['cacert.pem', BURN_IN_FONT, 'DejaVuSansMono-LICENSE.txt']) {
        const shipped = path.join(path.dirname(exeSource), name);
        if (fs.existsSync(shipped)) fs.copyFileSync(shipped, path.join(bin, name));
      }
      ctx.exeWin = await toWindows(path.join(bin, 'vexmoor-transcoder.exe'), ctx.env);
      assert.doesNotMatch(ctx.exeWin, /[\s&|<>^%"]/, `cmd would misread ${ctx.exeWin}`);
    });

    after(async () => {
      for (const service of [...ctx.services]) await service.stop();
      process.removeListener('exit', killLeft);
      if (ctx.root) fs.rmSync(ctx.root, { recursive: true, force: true });
    });

    test('answers GET / and finds FFmpeg in a folder named with a space and a non-ASCII letter', async () => {
      // Where a user's FFmpeg often lies: under Program Files, or a profile
      // folder named after its user.
      const ffmpegDir = path.join(ctx.root, 'Program Files', 'FFmpeg Zoë');
      makeStandIns(ffmpegDir);
      const service = new Service(ctx, { name: 'root', appData: path.join(ctx.root, 'appdata-root'), ffmpegDir });
      try {
        await service.start();
        const root = await service.json('/');
        assert.equal(root.status, 200);
        assert.deepEqual(root.body, { service: 'Vexmoor Transcoder', status: 'running' });

        const health = await service.json('/health');
        assert.equal(health.status, 200);
        assert.equal(health.body.port, service.port);
        assert.equal(health.body.ffmpeg_path, `${await toWindows(ffmpegDir, ctx.env)}\\ffmpeg.exe`);
        assert.equal(health.body.ffmpeg, true, `FFmpeg not found:\n${tail(service.output)}`);
        // The listing and the test encode ran through the stand-in.
        assert.equal(health.body.gpu_encoder, 'h264_nvenc', tail(service.output));
        assert.equal(
          health.body.log_file,
          `${await toWindows(service.appData, ctx.env)}\\vexmoor\\logs\\serrin-server.log`,
        );
      } finally {
        await service.stop();
      }
    });

    test('keeps its files under an APPDATA named with non-ASCII letters, across a restart', async () => {
      const parent = path.join(ctx.root, 'appdata-parent');
      const appData = path.join(parent, 'Zoë Ø');
      const ffmpegDir = path.join(ctx.root, 'ffmpeg-settings');
      makeStandIns(ffmpegDir);
      const first = new Service(ctx, { name: 'settings-1', appData, ffmpegDir });
      try {
        await first.start();
        const put = await first.json('/settings', {
          method: 'PUT',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ quality: { crf: 19 }, cpuThreads: '3' }),
        });
        assert.equal(put.status, 200, JSON.stringify(put.body));
        const configFile = path.join(appData, 'vexmoor', 'transcoder_config.json');
        assert.ok(fs.existsSync(configFile), `no ${configFile}; under ${parent}: ${fs.readdirSync(parent)}`);
        const saved = JSON.parse(fs.readFileSync(configFile, 'utf8'));
        assert.equal(saved.quality.crf, 19);
        assert.equal(saved.quality.preset, 'medium');
        assert.equal(saved.cpuThreads, '3');
      } finally {
        await first.stop();
      }

      const second = new Service(ctx, { name: 'settings-2', appData, ffmpegDir });
      try {
        await second.start();
        const settings = await second.json('/settings');
        assert.equal(settings.status, 200);
        assert.equal(settings.body.quality.crf, 19);
        assert.equal(settings.body.cpuThreads, '3');
        assert.equal(settings.body.ocioConfig, '');
        // This build has no OpenColorIO, and the colour listing says so.
        const colour = await second.json('/sequence/colorspaces');
        assert.equal(colour.status, 200);
        assert.deepEqual(colour.body, { config: null, error: 'This build has no colour management (OpenColorIO)' });

        // The job database and the log live beside the configuration, and
        // nothing lands in a folder whose name lost its letters on the way.
        assert.ok(fs.existsSync(path.join(appData, 'vexmoor', 'jobs.db')));
        const logFile = path.join(appData, 'vexmoor', 'logs', 'serrin-server.log');
        assert.deepEqual(fs.readdirSync(parent), ['Zoë Ø'], 'stray folders beside APPDATA');
        assert.ok(fs.existsSync(logFile), `no ${logFile}`);
        // Both runs appended to that one file, and GET /logs reads it back.
        const logs = await second.json('/logs?lines=1000');
        assert.equal(logs.status, 200);
        const text = JSON.stringify(logs.body);
        assert.match(text, /Received Ctrl-C; shutting down/);
        assert.equal(fs.readFileSync(logFile, 'utf8').match(/Vexmoor Serrin Server Starting/g)?.length, 2);
      } finally {
        await second.stop();
      }
    });

    describe('a job given by path runs to "complete" with NVENC and three uploads', () => {
      let peer;
      let service;
      let sourceFile;
      let sourceWin;
      const ffmpegDir = () => path.join(ctx.root, 'Program Files', 'ffmpeg');

      before(async () => {
        peer = await startPeer(ctx.root);
        makeStandIns(ffmpegDir());
        const media = path.join(ctx.root, 'media');
        fs.mkdirSync(media);
        sourceFile = path.join(media, SOURCE_NAME);
        fs.writeFileSync(sourceFile, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7) & 0xff)));
        sourceWin = await toWindows(sourceFile, ctx.env);
        // Schannel checks the server's name and refuses the certificate for
        // the address 127.0.0.1, so the API is reached as localhost. The
        // storage stays plain HTTP: its presigned URLs name 127.0.0.1, which
        // the peer cannot change.
        const api = new URL(peer.info.api_url);
        api.hostname = 'localhost';
        service = new Service(ctx, {
          name: 'jobs',
          appData: path.join(ctx.root, 'appdata-jobs'),
          ffmpegDir: ffmpegDir(),
          env: {
            API_URL: api.toString().replace(/\/$/, ''),
            AUTH_TOKEN: peer.info.token,
            SSL_CERT_FILE: await toWindows(peer.info.ca_file, ctx.env),
          },
        });
        await service.start();
      });

      after(async () => {
        if (service) await service.stop();
        if (peer) await peer.close();
      });

      async function checkJob(jobId, playlistId, projectId) {
        const job = await waitForJobEnd(service, jobId);
        assert.equal(job.status, 'complete', `job ended ${job.status}: ${job.error}\n${tail(service.output)}`);
        assert.equal(job.fileName, SOURCE_NAME);
        assert.equal(job.filePath, sourceWin);

        // The source reached FFmpeg as one argument, letters intact, and
        // the transcode used the encoder the listing offered.
        const calls = readCalls(ffmpegDir());
        assert.ok(
          calls.some(args => isTranscode(args, sourceWin, 'h264_nvenc')),
          `no h264_nvenc transcode of ${sourceWin} among:\n${calls.map(a => a.join(' | ')).join('\n')}`,
        );

        const { assets } = await peer.admin('/assets');
        const mine = assets.filter(asset => asset.playlist_id === playlistId);
        assert.deepEqual(mine.map(asset => asset.category).sort(), ['RAW', 'THUMBNAIL', 'TRANSCODED']);
        assert.ok(mine.every(asset => asset.confirmed), JSON.stringify(mine));
        assert.equal(new Set(mine.map(asset => asset.task_id)).size, 1, 'assets of one task');
        assert.ok(mine.every(asset => asset.project_id === projectId), JSON.stringify(mine));
        const raw = mine.find(asset => asset.category === 'RAW');
        assert.equal(raw.file_name, SOURCE_NAME);
        assert.equal(raw.content_type, 'video/quicktime');

        // Storage holds the very bytes: the source and the transcoded movie.
        const transcoded = mine.find(asset => asset.category === 'TRANSCODED');
        const outputFile = await toUnix(job.outputPath, ctx.env);
        for (const [asset, file] of [[raw, sourceFile], [transcoded, outputFile]]) {
          const compared = await peer.admin('/compare', {
            method: 'POST',
            body: JSON.stringify({ asset_id: asset.asset_id, file }),
          });
          assert.equal(compared.identical, true, JSON.stringify(compared));
        }
        // The thumbnail goes once its upload was tried; on Windows a handle
        // still open would keep it.
        const thumbnails = fs.readdirSync(service.tempDir).filter(name => name.endsWith('_thumb.webp'));
        assert.deepEqual(thumbnails, []);
      }

      test('POST /transcode', async () => {
        fs.rmSync(path.join(ffmpegDir(), 'calls'), { force: true });
        const playlistId = 'playlist-transcode';
        const res = await service.json('/transcode', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ file_path: sourceWin, playlist_id: playlistId }),
        });
        assert.equal(res.status, 200, `${JSON.stringify(res.body)}\n${tail(service.output)}`);
        assert.equal(res.body.status, 'queued');
        await checkJob(res.body.job_id, playlistId, null);
      });

      test('POST /upload with file_path', async () => {
        fs.rmSync(path.join(ffmpegDir(), 'calls'), { force: true });
        const playlistId = 'playlist-upload';
        const form = new FormData();
        form.append('file_path', sourceWin);
        form.append('playlist_id', playlistId);
        form.append('project_id', 'project-upload');
        const res = await service.json('/upload', { method: 'POST', body: form });
        assert.equal(res.status, 200, `${JSON.stringify(res.body)}\n${tail(service.output)}`);
        assert.equal(res.body.status, 'queued');
        await checkJob(res.body.job_id, playlistId, 'project-upload');
      });
    });

    test('Ctrl-C during a transcode stops the service and its FFmpeg', async () => {
      const ffmpegDir = path.join(ctx.root, 'ffmpeg-hang');
      makeStandIns(ffmpegDir, { hang_run: 'h264_nvenc\n' });
      const source = path.join(ctx.root, 'hang-source.mov');
      fs.writeFileSync(source, 'not really a movie');
      const ffmpegDirWin = (await toWindows(ffmpegDir, ctx.env)).toLowerCase();
      const standIns = () => processes(argv => argv.join(' ').toLowerCase().includes(ffmpegDirWin));
      const service = new Service(ctx, { name: 'hang', appData: path.join(ctx.root, 'appdata-hang'), ffmpegDir });
      try {
        await service.start();
        const sourceWin = await toWindows(source, ctx.env);
        const res = await service.json('/transcode', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ file_path: sourceWin, playlist_id: 'playlist-hang' }),
        });
        assert.equal(res.status, 200, JSON.stringify(res.body));
        const hung = await waitFor(() => {
          const file = path.join(ffmpegDir, 'hung');
          return fs.existsSync(file) && fs.readFileSync(file, 'utf8').trim();
        }, 60_000);
        assert.ok(hung, `the transcode never started:\n${tail(service.output)}`);
        const job = (await service.json(`/job/${res.body.job_id}`)).body;
        assert.equal(job.status, 'transcoding');
        assert.ok(standIns().length >= 1, 'the hung FFmpeg is not to be seen');

        assert.ok(await service.interrupt(), `still running ${STOP_TIMEOUT_MS} ms after Ctrl-C:\n${tail(service.output)}`);
        // cmd passes the service's exit status on: 0 for a clean stop.
        const status = await Promise.race([service.exited, sleep(10_000).then(() => 'still running')]);
        assert.deepEqual(status, { code: 0, signal: null });
        assert.match(service.output, /Received Ctrl-C; shutting down/);
        assert.match(service.output, /Job queue stopped/);
        assert.doesNotMatch(service.output, /Shut-down took too long/);
        const left = await waitFor(() => standIns().length === 0, 5000);
        assert.ok(left, `FFmpeg left running: ${JSON.stringify(standIns())}`);
        // Nothing was started after the hung transcode.
        const calls = readCalls(ffmpegDir);
        const last = calls.findLastIndex(args => isTranscode(args, sourceWin, 'h264_nvenc'));
        assert.equal(last, calls.length - 1, `started after the stop: ${JSON.stringify(calls.slice(last + 1))}`);
      } finally {
        await service.stop();
      }
    });

    // The Windows build's FFmpeg command, run by the Linux FFmpeg with the
    // shipped font, draws the very burn-in the Linux build's movie shows:
    // escaping of drive colons and backslashes, labels and timecode alike.
    describe('burn-ins', () => {
      const linuxExe = process.env.VEXMOOR_LINUX_EXE;
      const missing = !linuxExe ? 'VEXMOOR_LINUX_EXE is not set'
        : !fs.existsSync(linuxExe) ? `VEXMOOR_LINUX_EXE names no file: ${linuxExe}` : null;
      const skip = missing && process.env.CI !== 'true' ? missing : false;

      test('the Windows command draws the Linux burn-in, with the font beside the .exe', { skip }, async () => {
        assert.equal(missing, null, `cannot run under CI: ${missing}`);
        const [width, height, strip, first, count] = [1280, 720, 64, 1798, 12];
        // 29.97 from frame 1798: the drop-frame minute falls inside the shot.
        const settings = {
          fps: 29.97, burnInTc: true, burnInTimecode: true, useAudio: false,
          burnInText: "Shot 010: v2, 50% 'ok'; Zoë \\ [a]",
        };
        const shots = { windows: path.join(ctx.root, 'burn-in-windows', 'Zoë 010'),
          linux: path.join(ctx.root, 'burn-in-linux', 'Zoë 010') };
        for (const dir of Object.values(shots)) burnIn.makeFlatFrames(dir, 'comp.', first, count, `${width}x${height}`);

        // The stand-in records the command and makes no movie: the job ends in an error after it.
        const ffmpegDir = path.join(ctx.root, 'ffmpeg-burn-in');
        makeStandIns(ffmpegDir, { 'probe.json': JSON.stringify({ streams: [{ codec_type: 'video',
          codec_name: 'png', width, height, pix_fmt: 'rgb24' }] }) });
        const service = new Service(ctx, { name: 'burn-in', appData: path.join(ctx.root, 'appdata-burn-in'), ffmpegDir });
        try {
          await service.start();
          const res = await service.json('/transcode-sequence', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ path: await toWindows(shots.windows, ctx.env), playlist_id: 'p', settings }),
          });
          assert.equal(res.status, 200, `${JSON.stringify(res.body)}\n${tail(service.output)}`);
          await waitForJobEnd(service, res.body.job_id);
        } finally {
          await service.stop();
        }
        const recorded = readCalls(ffmpegDir).find(args => args.includes('-vf'));
        assert.ok(recorded, `no transcode among:\n${readCalls(ffmpegDir).map(a => a.join(' | ')).join('\n')}`);
        const vf = recorded[recorded.indexOf('-vf') + 1];
        const font = path.join(ctx.root, 'bin', burnIn.BURN_IN_FONT);
        const windowsFont = await toWindows(font, ctx.env);
        const named = `drawtext=fontfile=${burnIn.escapeFilterValue(windowsFont)}:`;
        assert.ok(vf.includes('drawtext='), vf);
        assert.equal(vf.split(named).length, vf.split('drawtext=').length, `a drawtext without ${named}: ${vf}`);
        const windowsMovie = path.join(ctx.root, 'burn-in-windows.mp4');
        burnIn.ffmpeg(await burnIn.linuxCommand(recorded, {
          windowsFont, linuxFont: font, toUnix: p => toUnix(p, ctx.env), output: windowsMovie,
        }));

        const linux = await burnIn.startLinuxService(linuxExe, path.join(ctx.root, 'linux-burn-in'));
        try {
          const res = await fetch(linux.url('/transcode-sequence'), {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ path: shots.linux, playlist_id: 'p', settings }),
          });
          const { job_id: jobId } = await res.json();
          assert.equal(res.status, 200, linux.output);
          // The upload fails (no media service), after the movie is made.
          const ended = await waitFor(async () => {
            const job = await (await fetch(linux.url(`/job/${jobId}`))).json();
            return ['complete', 'error', 'cancelled'].includes(job.status) && job;
          }, 120_000, 300);
          assert.ok(ended, `the Linux job did not end:\n${tail(linux.output)}`);
        } finally {
          await linux.stop();
        }
        const linuxMovie = fs.readdirSync(shots.linux).find(name => name.endsWith('.mp4'));
        assert.ok(linuxMovie, `no movie in ${shots.linux}:\n${tail(linux.output)}`);

        const fromWindows = burnIn.burnInStrips(windowsMovie, width, strip);
        const fromLinux = burnIn.burnInStrips(path.join(shots.linux, linuxMovie), width, strip);
        assert.equal(fromWindows.length, fromLinux.length);
        assert.ok(fromLinux.length >= count, `${fromLinux.length} frames`);
        fromLinux.forEach((expected, k) => {
          assert.ok(burnIn.inkedPixels(expected) > 500, `frame ${k} shows no burn-in`);
          assert.ok(burnIn.differingPixels(fromWindows[k], expected) <= 16, `frame ${k} differs`);
          if (k > 0) assert.ok(burnIn.differingPixels(expected, fromLinux[k - 1]) > 30, `frame ${k} = frame ${k - 1}`);
        });
      });
    });
  });
}
