'use strict';
// The legacy road of the stand-in: media entries with their two URLs,
// transcoded URLs under the upload record (also for records another module
// registers), record updates, confirmation against storage, and the routes
// the road claims and leaves alone.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { request, start, admin, randomFile, tempDir } = require('./helpers');
const legacy = require('../lib/legacy_api');

let peers;
let dir;
before(async () => {
  peers = await start({ token: 'secret-1' });
  dir = tempDir();
});
after(async () => {
  await peers.close();
  fs.rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => admin(peers, 'POST', '/reset'));

const entry = { filename: 'clip.mov', projectid: 'proj-1', width: 1920, height: 1080, fps: 29, size: 0 };

function call(method, path, body, { token = 'secret-1', type = 'application/json' } = {}) {
  const headers = { Authorization: `Bearer ${token}` };
  if (type) headers['Content-Type'] = type;
  return request(`${peers.info.api_url}${path}`, {
    method,
    headers,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
}

async function create(fields) {
  const res = await call('POST', '/media/create', { ...entry, ...fields });
  assert.equal(res.status, 201, res.text);
  return res.json();
}

test('routes: the road claims its paths and leaves the rest of /uploads alone', () => {
  const cases = [
    ['POST', '/media/create', 'media_create'],
    ['GET', '/media/create', 'media_create'],
    ['POST', '/uploads/confirm-upload/u1', 'confirm_upload'],
    ['POST', '/uploads/generate-presigned-url/u1', 'generate_presigned_url'],
    ['PATCH', '/uploads/u1', 'update_upload'],
    ['POST', '/uploads/entry-datas', null],
    ['POST', '/uploads/u1', null],
    ['POST', '/multipart-upload/initiate', null],
    ['POST', '/mediaassets/upload', null],
  ];
  for (const [method, path, name] of cases) assert.equal(legacy.route(method, path), name, `${method} ${path}`);
});

test('a whole legacy upload: entry, three stored files, record patched, confirmed', async () => {
  const media = randomFile(dir, 'clip.mov', 70000);
  const thumb = randomFile(dir, 'thumb.webp', 900);
  const transcoded = randomFile(dir, 'clip.mp4', 40000);
  const playlist = crypto.randomUUID().toUpperCase();
  const made = await create({ size: media.data.length, playlistid: playlist });
  assert.deepEqual(Object.keys(made), ['mediaid', 'upload_id', 'upload_url', 'thumbnail_url', 'file_key', 'thumbnail_key', 'expires_in']);
  assert.ok(made.upload_url.startsWith(`${peers.info.proxy_url}/`), made.upload_url);

  // URLs are signed for the type the file is served as: a .mov as MP4 video,
  // the thumbnail as WebP; any other type is refused.
  const puts = [
    [made.upload_url, 'video/quicktime', media.data, 403],
    [made.upload_url, 'video/mp4', media.data, 200],
    [made.thumbnail_url, 'image/png', thumb.data, 403],
  ];
  for (const [url, type, body, status] of puts) {
    assert.equal((await request(url, { method: 'PUT', headers: { 'Content-Type': type }, body })).status, status, type);
  }
  assert.equal((await request(made.thumbnail_url, { method: 'PUT', headers: { 'Content-Type': 'image/webp' }, body: thumb.data })).status, 200);

  const urlRes = await call('POST', `/uploads/generate-presigned-url/${made.upload_id}`, { file_key: '_transcoded/clip.mp4', file_type: 'video/mp4' });
  assert.equal(urlRes.status, 200, urlRes.text);
  const target = urlRes.json();
  assert.equal(target.file_key, `uploads/${made.upload_id}/_transcoded/clip.mp4`);
  assert.equal((await request(target.presigned_url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: transcoded.data })).status, 200);

  const patch = await call('PATCH', `/uploads/${made.upload_id}`, { transcoded_url: target.file_key, file_status: 'ready', codec: 'h264' });
  assert.equal(patch.status, 200, patch.text);
  const confirmRes = await call('POST', `/uploads/confirm-upload/${made.upload_id}`, undefined);
  assert.equal(confirmRes.status, 200, confirmRes.text);
  assert.equal(confirmRes.json().status, 'CONFIRMED');
  assert.equal((await call('POST', `/uploads/confirm-upload/${made.upload_id}`, undefined)).status, 409);

  const record = await admin(peers, 'GET', `/legacy/records/${made.upload_id}`);
  assert.equal(record.mediaid, made.mediaid);
  assert.equal(record.playlist_id, playlist);
  assert.equal(record.media_type, 'video/mp4');
  assert.deepEqual([record.transcoded_url, record.file_status, record.codec, record.updates, record.confirmed], [target.file_key, 'ready', 'h264', 1, true]);
  assert.deepEqual(record.keys, [{ file_key: '_transcoded/clip.mp4', s3_key: target.file_key, file_type: 'video/mp4' }]);
  for (const [key, file] of [[record.media_key, media.file], [record.thumbnail_key, thumb.file], [target.file_key, transcoded.file]]) {
    assert.equal((await admin(peers, 'POST', '/compare', { key, file })).identical, true, key);
  }
  const creates = await admin(peers, 'GET', '/legacy/requests/media_create');
  assert.equal(creates.requests.length, 1);
  assert.equal(JSON.parse(creates.requests[0].body).playlistid, playlist);
  assert.equal((await admin(peers, 'GET', '/legacy/requests/confirm_upload')).requests.length, 2);
});

test('bad requests are refused with the matching status', async () => {
  const made = await create({ size: 10 });
  const cases = [
    { name: 'no token', token: 'other', method: 'POST', path: '/media/create', body: entry, status: 401 },
    { name: 'text body', type: 'text/plain', method: 'POST', path: '/media/create', body: entry, status: 415 },
    { name: 'fractional fps', method: 'POST', path: '/media/create', body: { ...entry, fps: 29.97 }, status: 422 },
    { name: 'playlist not a UUID', method: 'POST', path: '/media/create', body: { ...entry, playlistid: 'default' }, status: 422 },
    { name: 'no file name', method: 'POST', path: '/media/create', body: { ...entry, filename: '' }, status: 422 },
    { name: 'wrong method', method: 'PUT', path: '/media/create', body: entry, status: 405 },
    { name: 'unknown upload', method: 'POST', path: '/uploads/generate-presigned-url/nope', body: { file_key: 'a', file_type: 'video/mp4' }, status: 404 },
    { name: 'no file type', method: 'POST', path: `/uploads/generate-presigned-url/${made.upload_id}`, body: { file_key: 'a' }, status: 422 },
    { name: 'empty update', method: 'PATCH', path: `/uploads/${made.upload_id}`, body: {}, status: 422 },
    { name: 'unknown field', method: 'PATCH', path: `/uploads/${made.upload_id}`, body: { colour: 'red' }, status: 422 },
    { name: 'nothing stored yet', method: 'POST', path: `/uploads/confirm-upload/${made.upload_id}`, status: 400 },
    { name: 'unknown confirm', method: 'POST', path: '/uploads/confirm-upload/nope', status: 404 },
  ];
  for (const c of cases) {
    const res = await call(c.method, c.path, c.body, { token: c.token, type: c.type });
    assert.equal(res.status, c.status, `${c.name}: ${res.text}`);
  }
});

test('a record another module registers gets URLs under its own upload id', async () => {
  // The peers run in this process, so the module's service is at hand.
  const service = peers.media;
  assert.ok(service, 'the peers expose their media service');
  legacy.registerUpload(service, 'entry-7', { source: 'entry-datas' });
  const res = await call('POST', '/uploads/generate-presigned-url/entry-7', { file_key: 'media/a b.mp4', file_type: 'video/mp4' });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json().file_key, 'uploads/entry-7/media/a_b.mp4');
  const { data, file } = randomFile(dir, 'ab.mp4', 5000);
  assert.equal((await request(res.json().presigned_url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: data })).status, 200);
  assert.equal((await admin(peers, 'POST', '/compare', { key: res.json().file_key, file })).identical, true);
  const record = await admin(peers, 'GET', '/legacy/records/entry-7');
  assert.equal(record.source, 'entry-datas');
  assert.equal(record.keys.length, 1);
  await admin(peers, 'POST', '/reset');
  assert.deepEqual((await admin(peers, 'GET', '/legacy/records')).records, []);
});

test('overrides reach the road\'s endpoints by name', async () => {
  await admin(peers, 'POST', '/overrides', { endpoint: 'media_create', status: 503, body: 'down' });
  const res = await call('POST', '/media/create', entry);
  assert.deepEqual([res.status, res.text], [503, 'down']);
  assert.equal((await call('POST', '/media/create', entry)).status, 201);
});

test('the media URL is signed for an image type as it is, for anything else as MP4 video', async () => {
  const cases = [
    ['poster.PNG', 'image/png'],
    ['still.jpeg', 'image/jpeg'],
    ['take.mov', 'video/mp4'],
    ['shot.r3d', 'video/mp4'],
    ['README', 'video/mp4'],
  ];
  for (const [filename, type] of cases) {
    const made = await create({ filename });
    assert.equal((await admin(peers, 'GET', `/legacy/records/${made.upload_id}`)).media_type, type, filename);
  }
});
