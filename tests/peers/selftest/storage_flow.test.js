'use strict';
// Bytes sent to the handed-out URLs reach storage through the proxy, and a
// confirm succeeds only for what storage really holds.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { MiB, request, start, admin, api, initiate, randomFile, md5, tempDir } = require('./helpers');

let peers;
let dir;
before(async () => {
  peers = await start({ multipartThreshold: 20 * MiB });
  dir = tempDir();
});
after(async () => {
  await peers.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function putParts(init, data, sizes) {
  const etags = [];
  let offset = 0;
  for (const [i, size] of sizes.entries()) {
    const part = init.parts[i];
    const body = data.subarray(offset, offset + size);
    offset += size;
    const res = await request(part.url, { method: 'PUT', body });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.headers.etag, `"${md5(body)}"`);
    etags.push({ part_number: part.part_number, etag: res.headers.etag.replace(/"/g, '') });
  }
  return etags;
}

test('a single PUT through the proxy is stored intact and confirms', async () => {
  const { file, data } = randomFile(dir, 'single.mp4', 3 * MiB + 7);
  const other = randomFile(dir, 'other.mp4', 3 * MiB + 7);
  const init = await initiate(peers, { file_size: data.length });
  assert.equal(init.strategy, 'SINGLE');
  assert.ok(init.upload_url.startsWith(`${peers.info.proxy_url}/`), init.upload_url);

  const put = await request(init.upload_url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: data });
  assert.equal(put.status, 200, put.text);
  assert.equal(put.headers.etag, `"${md5(data)}"`);

  assert.equal((await admin(peers, 'POST', '/compare', { asset_id: init.asset_id, file })).identical, true);
  assert.equal((await admin(peers, 'POST', '/compare', { asset_id: init.asset_id, file: other.file })).identical, false);

  const confirm = await api(peers, 'confirm', { asset_id: init.asset_id, width: 640, height: 360, duration: 1.5 });
  assert.equal(confirm.status, 200, confirm.text);
  assert.equal(confirm.json().s3_key, init.s3_key);
  const asset = await admin(peers, 'GET', `/assets/${init.asset_id}`);
  assert.deepEqual([asset.confirmed, asset.width, asset.height, asset.duration], [true, 640, 360, 1.5]);
});

test('storage refuses a single PUT whose Content-Type differs from the signed one', async () => {
  const { file, data } = randomFile(dir, 'typed.mov', 4096);
  const init = await initiate(peers, { file_name: 'typed.mov', content_type: 'video/quicktime', file_size: data.length });
  for (const headers of [{ 'Content-Type': 'application/octet-stream' }, {}]) {
    const put = await request(init.upload_url, { method: 'PUT', headers, body: data });
    assert.equal(put.status, 403);
    assert.match(put.text, /<Code>SignatureDoesNotMatch<\/Code>/);
  }
  const compared = await admin(peers, 'POST', '/compare', { asset_id: init.asset_id, file });
  assert.equal(compared.stored.exists, false);
  const confirm = await api(peers, 'confirm', { asset_id: init.asset_id });
  assert.equal(confirm.status, 400);
  assert.match(confirm.json().detail, /not found in storage/);
});

test('a single PUT shorter than announced does not confirm', async () => {
  const { data } = randomFile(dir, 'short.mp4', 2048);
  const init = await initiate(peers, { file_size: data.length + 1 });
  assert.equal((await request(init.upload_url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: data })).status, 200);
  const confirm = await api(peers, 'confirm', { asset_id: init.asset_id });
  assert.equal(confirm.status, 400);
  assert.match(confirm.json().detail, /2048 bytes, but 2049 were announced/);
});

test('a multipart upload completes only with the parts and ETags storage issued', async () => {
  const size = 2 * 10 * MiB + 5;
  const { file, data } = randomFile(dir, 'multi.mkv', size);
  const init = await initiate(peers, { file_name: 'multi.mkv', content_type: 'video/x-matroska', file_size: size });
  assert.equal(init.strategy, 'MULTIPART');
  assert.deepEqual(init.parts.map(p => p.part_number), [1, 2, 3]);
  const parts = await putParts(init, data, [10 * MiB, 10 * MiB, 5]);

  const wrong = '0'.repeat(32);
  const cases = [
    { name: 'wrong ETag', parts: [parts[0], { ...parts[1], etag: wrong }, parts[2]], detail: /InvalidPart/ },
    { name: 'empty ETag', parts: [parts[0], { ...parts[1], etag: '' }, parts[2]], detail: /InvalidPart/ },
    { name: 'part never sent', parts: [...parts, { part_number: 4, etag: parts[2].etag }], detail: /InvalidPart/ },
    { name: 'descending order', parts: [...parts].reverse(), detail: /InvalidPartOrder/ },
    { name: 'middle part left out', parts: [parts[0], parts[2]], detail: /hold 10485765 bytes, but 20971525/ },
    { name: 'no parts', parts: undefined, detail: /parts are required/ },
  ];
  for (const c of cases) {
    const res = await api(peers, 'confirm', { asset_id: init.asset_id, parts: c.parts });
    assert.equal(res.status, 400, c.name);
    assert.match(res.json().detail, c.detail, c.name);
  }
  assert.equal((await admin(peers, 'GET', `/assets/${init.asset_id}`)).confirmed, false);

  const quoted = parts.map(p => ({ ...p, etag: `"${p.etag}"` })); // S3 ignores the quotes
  const ok = await api(peers, 'confirm', { asset_id: init.asset_id, parts: quoted });
  assert.equal(ok.status, 200, ok.text);
  assert.equal((await admin(peers, 'POST', '/compare', { asset_id: init.asset_id, file })).identical, true);
  const again = await api(peers, 'confirm', { asset_id: init.asset_id, parts });
  assert.equal(again.status, 409);
});

test('a part under 5 MiB followed by another is refused as too small', async () => {
  const size = 21 * MiB;
  const { data } = randomFile(dir, 'small-first.mp4', size);
  const init = await initiate(peers, { file_size: size });
  const parts = await putParts(init, data, [1 * MiB, 10 * MiB, 10 * MiB]);
  const res = await api(peers, 'confirm', { asset_id: init.asset_id, parts });
  assert.equal(res.status, 400);
  assert.match(res.json().detail, /EntityTooSmall/);
});

test('a part for an upload storage does not know is refused', async () => {
  const init = await initiate(peers, { file_size: 25 * MiB });
  const url = await peers.storage.presignPart(init.s3_key, 'f'.repeat(32), 1);
  const res = await request(url, { method: 'PUT', body: 'x' });
  assert.equal(res.status, 404);
  assert.match(res.text, /<Code>NoSuchUpload<\/Code>/);
});
