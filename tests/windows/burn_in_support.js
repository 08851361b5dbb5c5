'use strict';
// Helpers of the burn-in comparison between the Windows and the Linux build
// (wine_end_to_end.test.js): flat frames made by the system FFmpeg, the Linux
// service on a free port, a recorded Windows FFmpeg command turned into one
// the Linux FFmpeg runs, and the burn-in strip of each movie frame as grey
// pixels.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const LINUX_FFMPEG = '/usr/bin/ffmpeg';
const LINUX_FFPROBE = '/usr/bin/ffprobe';
const BURN_IN_FONT = 'DejaVuSansMono.ttf';

// FFmpeg's two filter-graph levels, as the service escapes user text and paths.
function escapeFilterValue(text) {
  const option = text.replace(/[\\':]/g, c => `\\${c}`);
  return option.replace(/[\\',;[\]]/g, c => `\\${c}`);
}

function ffmpeg(args) {
  const result = spawnSync(LINUX_FFMPEG, ['-hide_banner', '-nostdin', '-v', 'error', ...args], {
    maxBuffer: 1 << 30,
  });
  if (result.error || result.status !== 0) {
    throw new Error(`ffmpeg ${args.join(' ')} failed: ${result.error ?? result.stderr}`);
  }
  return result.stdout;
}

// Frames `first` to `first + count - 1` of one flat colour as PNG files in
// `dir`: every pixel of a burn-in strip that is not the colour is the text.
function makeFlatFrames(dir, prefix, first, count, size) {
  fs.mkdirSync(dir, { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', `color=c=0x336699:s=${size}`, '-frames:v', String(count), '-start_number',
    String(first), path.join(dir, `${prefix}%04d.png`)]);
}

// The bottom `height` rows of every frame of `movie`, as 8-bit grey.
function burnInStrips(movie, width, height) {
  const raw = ffmpeg(['-i', movie, '-vf', `crop=iw:${height}:0:ih-${height},format=gray`, '-f', 'rawvideo', '-']);
  const size = width * height;
  const strips = [];
  for (let offset = 0; offset + size <= raw.length; offset += size) strips.push(raw.subarray(offset, offset + size));
  return strips;
}

// Pixels of two strips that differ by more than encoding noise.
function differingPixels(a, b) {
  let count = 0;
  for (let i = 0; i < a.length; i++) if (Math.abs(a[i] - b[i]) > 64) count++;
  return count;
}

// Pixels far from the flat colour: the drawn text.
function inkedPixels(strip) {
  const background = strip[0];
  return strip.reduce((count, value) => count + (Math.abs(value - background) > 64 ? 1 : 0), 0);
}

// The Windows command as the Linux FFmpeg runs it: the Windows paths of the
// frames and of the shipped font replaced by their Unix names, the movie
// written to `output`. `toUnix` maps one Windows path.
async function linuxCommand(recorded, { windowsFont, linuxFont, toUnix, output }) {
  const args = recorded.slice(1, -1);
  const input = args.indexOf('-i');
  args[input + 1] = await toUnix(args[input + 1]);
  const vf = args.indexOf('-vf');
  args[vf + 1] = args[vf + 1].split(`fontfile=${escapeFilterValue(windowsFont)}`).join(
    `fontfile=${escapeFilterValue(linuxFont)}`,
  );
  return [...args, output];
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

// The Linux build's service in `home` with the system FFmpeg; uploads go
// nowhere (nothing listens at the API address).
async function startLinuxService(exe, home) {
  fs.mkdirSync(home, { recursive: true });
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    APPDATA: home,
    TMPDIR: home,
    TRANSCODER_PORT: String(port),
    FFMPEG_PATH: LINUX_FFMPEG,
    FFPROBE_PATH: LINUX_FFPROBE,
    API_URL: 'http://localhost:9/api/v1',
    AUTH_TOKEN: 'linux-test-token',
  };
  for (const name of ['SSL_CERT_FILE', 'OCIO', 'TRANSCODER_ALLOWED_ORIGINS']) delete env[name];
  const child = spawn(exe, [], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const service = { port, child, output: '' };
  child.stdout.on('data', chunk => (service.output += chunk));
  child.stderr.on('data', chunk => (service.output += chunk));
  service.exited = new Promise(resolve => child.once('exit', resolve));
  service.url = route => `http://127.0.0.1:${port}${route}`;
  service.stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
    await service.exited;
    clearTimeout(timer);
  };
  const deadline = Date.now() + 30_000;
  for (;;) {
    try {
      await (await fetch(service.url('/'))).arrayBuffer();
      return service;
    } catch {
      if (child.exitCode !== null || Date.now() > deadline) {
        await service.stop();
        throw new Error(`the Linux service did not start:\n${service.output}`);
      }
      await new Promise(resolve => setTimeout(resolve, 100));
    }
  }
}

module.exports = {
  BURN_IN_FONT,
  burnInStrips,
  differingPixels,
  escapeFilterValue,
  ffmpeg,
  inkedPixels,
  linuxCommand,
  makeFlatFrames,
  startLinuxService,
};
