'use strict';
// The presigned road of the stand-in: an upload entry served by the shared
// presigned-URL endpoint, a multipart upload completed only with the ETags of
// stored parts (object or bare part URLs), and media records that must name
// stored objects.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { MiB, request, start, admin, randomFile, tempDir } = require('./helpers');
const presigned = require('../lib/presigned_api');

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

function call(path, body, { token = 'secret-1' } = {}) {
  return request(`${peers.info.api_url}${path}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

async function ok(res, status) {
  assert.equal(res.status, status, res.text);
  return res.json();
}

test('routes: the road claims its four paths only', () => {
  const cases = [
    ['/uploads/entry-datas', 'entry_datas'],
    ['/multipart-upload/initiate', 'multipart_initiate'],
    ['/multipart-upload/abc/complete', 'multipart_complete'],
    ['/playlists/pl-1/media', 'playlist_media'],
    ['/uploads/generate-presigned-url/abc', null],
    ['/playlists/pl-1', null],
  ];
  for (const [path, name] of cases) assert.equal(presigned.route('POST', path), name, path);
});

test('a single upload: entry, URL from the shared endpoint, PUT, media record', async () => {
  const { file, data } = randomFile(dir, 'clip.mp4', 3000);
  const entry = await ok(
    await call('/uploads/entry-datas?media_type=VIDEO', {
      items: [{ file_name: 'clip.mp4', width: 1920, height: 1080, fps: '30' }],
      project_id: 'proj-1',
      playlist_id: 'pl-1',
    }),
    201,
  );
  const uploadId = entry.items[0].upload_id;
  const fileKey = `uploads/${uploadId}/clip.mp4`;
  const signed = await ok(await call(`/uploads/generate-presigned-url/${uploadId}`, { file_key: fileKey, file_type: 'video/mp4' }), 200);
  const put = await request(signed.presigned_url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: data });
  assert.equal(put.status, 200, put.text);

  const media = { name: 'clip.mp4', originalKey: fileKey, transcodedKey: null, fileSize: 3000, status: 'ready' };
  // A key without a stored object is refused.
  assert.equal((await call('/playlists/pl-1/media', { ...media, originalKey: 'uploads/x/none.mp4' })).status, 400);
  const record = await ok(await call('/playlists/pl-1/media', media), 201);
  assert.ok(record.id);

  const records = await admin(peers, 'GET', '/presigned/records');
  assert.equal(records.uploads.length, 1);
  assert.equal(records.uploads[0].media_type, 'VIDEO');
  assert.equal(records.uploads[0].fps, '30');
  assert.equal(records.media.length, 1);
  const compared = await admin(peers, 'POST', '/compare', { key: records.media[0].stored_keys.originalKey, file });
  assert.equal(compared.identical, true);
});

for (const bare of [false, true]) {
  test(`a multipart upload with ${bare ? 'bare' : 'object'} part URLs completes only with stored parts`, async () => {
    await admin(peers, 'POST', '/presigned/config', { bare_part_urls: bare });
    const { file, data } = randomFile(dir, 'big.mov', 12 * MiB);
    const init = await ok(
      await call('/multipart-upload/initiate', {
        file_name: 'big.mov',
        content_type: 'video/quicktime',
        file_size: data.length,
        project_id: 'p',
        playlist_id: 'pl',
      }),
      200,
    );
    assert.equal(init.presigned_urls.length, 2);
    const urls = init.presigned_urls.map(u => (bare ? u : u.presigned_url));
    assert.equal(typeof init.presigned_urls[0], bare ? 'string' : 'object');
    const parts = [];
    for (const [i, url] of urls.entries()) {
      const res = await request(url, { method: 'PUT', body: data.subarray(i * 10 * MiB, (i + 1) * 10 * MiB) });
      assert.equal(res.status, 200, res.text);
      parts.push({ part_number: i + 1, etag: res.headers.etag.replace(/"/g, '') });
    }
    const completeUrl = `/multipart-upload/${init.multipart_upload_id}/complete`;
    assert.equal((await call(completeUrl, { parts: [{ part_number: 1, etag: 'wrong' }, parts[1]] })).status, 400);
    assert.equal((await call(completeUrl, { parts: [parts[0]] })).status, 400, 'too few bytes');
    await ok(await call(completeUrl, { parts }), 200);
    assert.equal((await call(completeUrl, { parts })).status, 409);
    const compared = await admin(peers, 'POST', '/compare', { key: init.file_key, file });
    assert.equal(compared.identical, true);
  });
}

test('overrides reach the road\'s endpoints by name, and the token is checked', async () => {
  await admin(peers, 'POST', '/overrides', { endpoint: 'multipart_complete', status: 201, body: 'created' });
  const res = await call('/multipart-upload/nothing/complete', { parts: [] });
  assert.equal(res.status, 201);
  assert.equal(res.text, 'created');
  assert.equal((await call('/playlists/pl/media', {}, { token: '' })).status, 401);
});
