'use strict';
// The service against its own API document (GET /openapi.json): the document
// passes a real OpenAPI validator, every operation in it is served, the
// request shapes it gives are the ones the service enforces, and every answer
// and WebSocket message below matches its schema (lib/service.js checks each
// one before the test sees it). Jobs really run: FFmpeg transcodes media made
// here and the stand-in media service (lib/peers.js) takes the uploads.
//
// Needs VEXMOOR_SERVICE_EXE (the service executable), FFmpeg and ffprobe, and
// a WebSocket client (Node 22, or Node 20 with --experimental-websocket).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startPeers } = require('../lib/peers');
const { startService, stopService, CheckedClient } = require('../lib/service');

const NOT_A_JOB = 'job-000000000000';

function tool(name) {
  return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
}

// A one-second clip, three numbered frames and a file that is no video.
function makeMedia(dir) {
  const ffmpeg = tool('ffmpeg');
  const clip = path.join(dir, 'clip.mp4');
  execFileSync(ffmpeg, ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-t', '1', '-pix_fmt', 'yuv420p', clip]);
  const frames = path.join(dir, 'shot');
  fs.mkdirSync(frames);
  execFileSync(ffmpeg, ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=32x32:rate=1', '-frames:v', '3', path.join(frames, 'shot.%04d.png')]);
  const broken = path.join(dir, 'broken.mp4');
  fs.writeFileSync(broken, 'not a video');
  const empty = path.join(dir, 'empty');
  fs.mkdirSync(empty);
  return { clip, frames, broken, empty };
}

// A value for `schema` (a body member), or one of another type.
function valueOf(schema) {
  const type = [].concat(schema.type ?? (schema.$ref || schema.anyOf ? 'object' : 'string'))[0];
  return { string: 'x', integer: 0, number: 1, boolean: true, object: {}, array: [] }[type];
}
function wrongValueOf(schema) {
  const types = [].concat(schema.type ?? (schema.$ref || schema.anyOf?.some(s => s.$ref) ? ['object', 'null'] : []));
  if (types.length === 0) return undefined;
  return types.includes('string') ? 12345 : 'not this type';
}

const refusedMember = (answer, key) => answer.json().detail.some(problem => problem.loc[0] === 'body' && problem.loc[1] === key);

describe('the service and its API document', { timeout: 600000 }, () => {
  let root;
  let peers;
  let service;
  let client;
  let media;

  before(async () => {
    if (typeof WebSocket === 'undefined') throw new Error('no WebSocket client: run Node 22, or Node 20 with --experimental-websocket');
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'vexmoor-api-'));
    media = makeMedia(root);
    peers = await startPeers({ parentDir: root });
    service = await startService(path.join(root, 'home'), {
      FFMPEG_PATH: tool('ffmpeg'),
      FFPROBE_PATH: tool('ffprobe'),
      API_URL: peers.info.api_url,
      AUTH_TOKEN: peers.info.token,
    });
    client = await CheckedClient.connect(service);
  });

  after(async () => {
    await stopService(service);
    await peers?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('every operation the document lists is served', async () => {
    for (const { method, pattern } of client.api.operations()) {
      const answer = await client.request(method, pattern.replace(/\{[^}]+\}/g, NOT_A_JOB));
      const routerRefusal = [404, 405].includes(answer.status) && ['Not Found', 'Method Not Allowed'].includes(answer.json().detail);
      assert.ok(!routerRefusal, `${method} ${pattern}: ${answer.status} ${answer.text}`);
    }
    // Jobs wait from here on until a test lets them run.
    assert.equal((await client.request('POST', '/queue/pause')).status, 200);
  });

  test('the service refuses the request bodies the document refuses', async () => {
    for (const { method, pattern } of client.api.operations()) {
      const schema = client.api.requestSchema(method, pattern);
      if (!schema?.properties) continue;
      const target = pattern.replace(/\{[^}]+\}/g, NOT_A_JOB);
      const required = schema.required ?? [];
      const base = Object.fromEntries(required.map(key => [key, valueOf(schema.properties[key])]));
      assert.equal((await client.request(method, target, { json: [] })).status, 422, `${method} ${pattern} with an array`);
      for (const key of required) {
        const { [key]: _, ...without } = base;
        const answer = await client.request(method, target, { json: without });
        assert.equal(answer.status, 422, `${method} ${pattern} without ${key}: ${answer.text}`);
        assert.ok(refusedMember(answer, key), answer.text);
      }
      for (const [key, member] of Object.entries(schema.properties)) {
        const wrong = wrongValueOf(member);
        if (wrong === undefined) continue;
        const answer = await client.request(method, target, { json: { ...base, [key]: wrong } });
        assert.equal(answer.status, 422, `${method} ${pattern} with ${key}: ${JSON.stringify(wrong)}: ${answer.text}`);
        assert.ok(refusedMember(answer, key), answer.text);
      }
    }
  });

  test('service, settings and sequence answers match the document', async () => {
    const expect = async (status, method, target, options) => {
      const answer = await client.request(method, target, options);
      assert.equal(answer.status, status, `${method} ${target}: ${answer.text}`);
      return answer;
    };
    await expect(200, 'GET', '/');
    await expect(200, 'GET', '/logs?lines=2');
    await expect(422, 'GET', '/logs?lines=many');
    await expect(200, 'OPTIONS', '/health');
    await expect(200, 'GET', '/health');
    await expect(200, 'GET', '/settings');
    await expect(200, 'PUT', '/settings', { json: { useGpu: false, imageSequence: { fps: 25 }, quality: {} } });
    assert.equal((await expect(200, 'GET', '/settings')).json().imageSequence.fps, 25);
    await expect(422, 'PUT', '/settings', { json: { quality: { crf: 'high' } } });
    await expect(200, 'POST', '/auth/token', { json: { token: peers.info.token } });

    assert.equal((await expect(200, 'POST', '/detect-sequence', { json: { path: media.frames } })).json().count, 1);
    assert.equal((await expect(200, 'POST', '/detect-sequence', { json: { path: media.empty } })).json().count, 0);
    await expect(400, 'POST', '/detect-sequence', { json: { path: media.clip } });
    await expect(400, 'POST', '/detect-sequence', { json: { path: path.join(root, 'nothing') } });
    await expect(200, 'GET', '/sequence/codecs');
    await expect(200, 'GET', '/sequence/formats');
    await expect(200, 'GET', '/sequence/colorspaces');

    const form = new FormData();
    form.append('playlist_id', 'playlist-1');
    form.append('note', 'kept');
    assert.deepEqual((await expect(200, 'POST', '/upload-debug', { form })).json().form_keys, ['playlist_id', 'note']);
    assert.equal((await expect(200, 'POST', '/upload-debug', { body: 'plain' })).json().status, 'error');
  });

  test('refusals match the document', async () => {
    const expect = async (status, method, target, options) => {
      const answer = await client.request(method, target, options);
      assert.equal(answer.status, status, `${method} ${target}: ${answer.text}`);
    };
    await expect(404, 'GET', `/job/${NOT_A_JOB}`);
    await expect(404, 'DELETE', `/job/${NOT_A_JOB}`);
    await expect(404, 'POST', `/job/${NOT_A_JOB}/retry`);
    await expect(404, 'POST', `/job/${NOT_A_JOB}/move`, { json: { position: 0 } });
    await expect(400, 'POST', '/transcode', { json: { file_path: path.join(root, 'gone.mp4'), playlist_id: 'p' } });
    await expect(400, 'POST', '/transcode-sequence', { json: { path: media.clip, playlist_id: 'p' } });
    await expect(422, 'POST', '/transcode-sequence', { json: { path: media.frames, playlist_id: 'p', settings: { fps: 0 } } });
    const nothing = new FormData();
    nothing.append('playlist_id', 'p');
    await expect(400, 'POST', '/upload', { form: nothing });
    const unnamed = new FormData();
    unnamed.append('file_path', media.clip);
    await expect(422, 'POST', '/upload', { form: unnamed });
    await expect(404, 'GET', '/no/such/route');
    await expect(405, 'PATCH', '/queue');
    await expect(400, 'GET', '/ws');

    // A foreign Host, as DNS rebinding sends it (fetch cannot set Host).
    const refused = await new Promise((resolve, reject) => {
      const request = http.get({ host: '127.0.0.1', port: service.port, path: '/queue', headers: { Host: 'evil.example' } }, answer => {
        let text = '';
        answer.on('data', chunk => (text += chunk));
        answer.on('end', () => resolve({ status: answer.statusCode, contentType: answer.headers['content-type'], text }));
      });
      request.on('error', reject);
    });
    assert.equal(refused.status, 403);
    client.api.checkAnswer({ method: 'GET', path: '/queue', status: refused.status, contentType: refused.contentType, body: refused.text });
  });

  test('jobs, their answers and the WebSocket messages match the document', async () => {
    const channel = await client.channel();
    try {
      await channel.next(m => m.type === 'queue');
      const asked = channel.messages.length;
      channel.send({ type: 'ping' });
      channel.send({ type: 'get_auth_token' });
      channel.send({ type: 'get_queue' });
      channel.socket.send(JSON.stringify({ type: 'transcode', filePath: media.clip }));
      await channel.next(m => m.type === 'error' && !m.jobId, { from: asked });
      channel.send({ type: 'transcode', filePath: media.clip, playlistId: 'p', jobId: 'job-from-socket' });
      await channel.next(m => m.type === 'job_created', { from: asked });

      const create = async (method, target, options) => {
        const answer = await client.request(method, target, options);
        assert.equal(answer.status, 200, answer.text);
        return answer.json().job_id;
      };
      const video = await create('POST', '/transcode', { json: { file_path: media.clip, playlist_id: 'p', settings: { preset: 'low' } } });
      const sequence = await create('POST', '/transcode-sequence', { json: { path: media.frames, playlist_id: 'p', project_id: 'project-1' } });
      const broken = await create('POST', '/transcode', { json: { file_path: media.broken, playlist_id: 'p' } });
      const byPath = new FormData();
      byPath.append('playlist_id', 'p');
      byPath.append('file_path', media.clip);
      const local = await create('POST', '/upload', { form: byPath });
      const byBytes = new FormData();
      byBytes.append('playlist_id', 'p');
      byBytes.append('settings', '{"crf": 30}');
      byBytes.append('file', new Blob([fs.readFileSync(media.clip)], { type: 'video/mp4' }), 'sent.mp4');
      const uploaded = await create('POST', '/upload', { form: byBytes });

      for (const id of [video, sequence]) assert.equal((await client.request('GET', `/job/${id}`)).status, 200);
      assert.equal((await client.request('POST', `/job/${sequence}/move`, { json: { position: 0 } })).json().position, 0);
      channel.send({ type: 'move_job', jobId: video, position: 0 });
      channel.send({ type: 'move_job', jobId: NOT_A_JOB, position: 0 });
      await channel.next(m => m.type === 'error' && m.error === 'Job not found');
      for (const id of [local, uploaded, 'job-from-socket']) {
        assert.equal((await client.request('DELETE', `/job/${id}`)).status, 200);
      }
      channel.send({ type: 'cancel', jobId: NOT_A_JOB });
      const retried = (await client.request('POST', `/job/${uploaded}/retry`)).json().newJobId;
      assert.equal((await client.request('DELETE', `/job/${retried}`)).status, 200);
      assert.equal((await client.request('DELETE', '/queue/completed')).status, 200);
      assert.equal((await client.request('GET', '/queue')).status, 200);

      assert.equal((await client.request('POST', '/queue/resume')).status, 200);
      await channel.next(m => m.type === 'complete' && m.jobId === video, { timeoutMs: 180000 });
      await channel.next(m => m.type === 'complete' && m.jobId === sequence, { timeoutMs: 180000 });
      await channel.next(m => m.type === 'error' && m.jobId === broken, { timeoutMs: 180000 });
      const finished = async id => (await client.request('GET', `/job/${id}`)).json();
      for (const id of [video, sequence]) {
        const job = await finished(id);
        assert.equal(job.status, 'complete', JSON.stringify(job));
        assert.ok(job.outputSize > 0 && job.completedAt, JSON.stringify(job));
      }
      assert.equal((await finished(broken)).status, 'error');
      assert.equal((await client.request('GET', '/queue')).status, 200);
      assert.ok(channel.messages.some(m => m.type === 'progress' && m.status === 'transcoding'));
      channel.checked();
    } finally {
      channel.close();
    }
  });
});
