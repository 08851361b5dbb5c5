'use strict';
// The bucket and service behaviours a client must survive: encrypting
// buckets, aborted multipart uploads, forgotten tasks, lost confirm answers,
// held requests and presigned URLs that are not SigV4.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { MiB, request, start, admin, api, initiate, md5 } = require('./helpers');

let peers;
before(async () => {
  peers = await start();
});
after(() => peers.close());
beforeEach(() => admin(peers, 'POST', '/reset'));

const put = (url, body, headers = {}) => request(url, { method: 'PUT', body, headers });

test('encrypting buckets answer ETags that are not the MD5 and say why; the upload still completes', async () => {
  const body = Buffer.alloc(6 * MiB, 3);
  const cases = [
    { encryption: 'aws:kms', header: 'x-amz-server-side-encryption', value: 'aws:kms', md5Etag: false },
    { encryption: 'aws:kms:dsse', header: 'x-amz-server-side-encryption', value: 'aws:kms:dsse', md5Etag: false },
    { encryption: 'sse-c', header: 'x-amz-server-side-encryption-customer-algorithm', value: 'AES256', md5Etag: false },
    { encryption: 'AES256', header: 'x-amz-server-side-encryption', value: 'AES256', md5Etag: true },
  ];
  for (const c of cases) {
    await admin(peers, 'POST', '/reset');
    await admin(peers, 'POST', '/config', { encryption: c.encryption, multipart_threshold: 10 * MiB });
    const single = await initiate(peers, { file_size: body.length });
    const stored = await put(single.upload_url, body, { 'Content-Type': 'video/mp4' });
    assert.equal(stored.status, 200, c.encryption);
    assert.equal(stored.headers[c.header], c.value, c.encryption);
    assert.equal(stored.headers.etag.replace(/"/g, '') === md5(body), c.md5Etag, c.encryption);
    assert.equal((await api(peers, 'confirm', { asset_id: single.asset_id })).status, 200, c.encryption);

    const multi = await initiate(peers, { file_size: 2 * body.length });
    const etags = [];
    for (const part of multi.parts) etags.push((await put(part.url, body)).headers.etag.replace(/"/g, ''));
    const parts = multi.parts.map((p, i) => ({ part_number: p.part_number, etag: etags[i] }));
    const confirm = await api(peers, 'confirm', { asset_id: multi.asset_id, parts });
    assert.equal(confirm.status, 200, `${c.encryption}: ${confirm.text}`);
  }
});

test('an aborted multipart upload refuses later parts with 404 NoSuchUpload', async () => {
  await admin(peers, 'POST', '/config', { multipart_threshold: 0 });
  const init = await initiate(peers, { file_size: 20 * MiB });
  assert.equal((await put(init.parts[0].url, Buffer.alloc(1024))).status, 200);
  const { aborted } = await admin(peers, 'POST', '/storage/abort', { asset_id: init.asset_id });
  assert.deepEqual(aborted, [init.upload_id]);
  const refused = await put(init.parts[1].url, Buffer.alloc(1024));
  assert.equal(refused.status, 404);
  assert.match(refused.text, /NoSuchUpload/);
});

test('a forgotten task refuses assets that join it, and its assets are gone', async () => {
  const raw = await initiate(peers, { file_size: 10 });
  await admin(peers, 'POST', '/tasks/forget', { task_id: raw.task_id });
  const joined = await api(peers, 'upload', {
    file_name: 't.webp',
    file_size: 10,
    content_type: 'image/webp',
    asset_category: 'THUMBNAIL',
    task_id: raw.task_id,
  });
  assert.equal(joined.status, 404);
  assert.match(joined.text, /Task not found/);
  assert.equal((await api(peers, 'confirm', { asset_id: raw.asset_id })).status, 404);
});

test('a dropped confirm answer completes the asset; the next confirm is 409 already completed', async () => {
  const body = Buffer.from('confirm me');
  const init = await initiate(peers, { file_size: body.length });
  await put(init.upload_url, body, { 'Content-Type': 'video/mp4' });
  await admin(peers, 'POST', '/overrides', { endpoint: 'confirm', drop_answer: true });
  await assert.rejects(api(peers, 'confirm', { asset_id: init.asset_id }), err => ['ECONNRESET', 'EPIPE'].includes(err.code));
  assert.equal((await admin(peers, 'GET', `/assets/${init.asset_id}`)).confirmed, true);
  const again = await api(peers, 'confirm', { asset_id: init.asset_id });
  assert.equal(again.status, 409);
  assert.match(again.text, /already completed/);
});

test('a held part waits unread until released; a delayed answer comes after the store', async () => {
  await admin(peers, 'POST', '/config', { multipart_threshold: 0 });
  const init = await initiate(peers, { file_size: 20 * MiB });
  await admin(peers, 'POST', '/faults', [
    { part: 2, kind: 'hold' },
    { part: 1, kind: 'delay_answer', ms: 300 },
  ]);
  const held = put(init.parts[1].url, Buffer.alloc(1024, 2));
  const first = await put(init.parts[0].url, Buffer.alloc(1024, 1));
  assert.equal(first.status, 200);
  const [firstLog] = (await admin(peers, 'GET', '/proxy/requests?part=1')).requests;
  assert.ok(firstLog.completed_at_ms - firstLog.received_at_ms >= 290, 'answer held back');

  const [waiting] = (await admin(peers, 'GET', '/proxy/requests?part=2')).requests;
  assert.equal(waiting.held, true);
  assert.equal(waiting.outcome, 'held');
  assert.deepEqual((await admin(peers, 'GET', '/state')).held_requests, [waiting.seq]);
  assert.deepEqual(await admin(peers, 'POST', '/faults/release', { part: 2 }), { released: 1 });
  assert.equal((await held).status, 200);
});

test('SigV2-style and opaque URLs work until they expire, then 403 Request has expired', async () => {
  for (const style of ['sigv2', 'opaque']) {
    await admin(peers, 'POST', '/reset');
    await admin(peers, 'POST', '/config', { url_style: style, url_lifetime: 600, multipart_threshold: 0 });
    const before = Math.floor(Date.now() / 1000);
    const init = await initiate(peers, { file_size: 20 * MiB });
    const url = new URL(init.parts[0].url);
    assert.equal(url.searchParams.has('X-Amz-Algorithm'), false, style);
    if (style === 'sigv2') {
      const expires = Number(url.searchParams.get('Expires'));
      assert.ok(expires >= before + 600 && expires <= before + 602, `${style}: ${expires}`);
    } else {
      assert.equal(url.searchParams.has('Expires'), false, style);
    }
    assert.equal((await put(init.parts[0].url, Buffer.alloc(512))).status, 200, style);
    await admin(peers, 'POST', '/storage/expire_urls');
    const refused = await put(init.parts[1].url, Buffer.alloc(512));
    assert.equal(refused.status, 403, style);
    assert.match(refused.text, /Request has expired/, style);
  }
});
