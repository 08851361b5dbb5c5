'use strict';
// The stand-in media service: token check, request validation, the choice of
// transfer at the threshold, tasks and assets, the raw request log, and the
// answer overrides the tests use to provoke client failures.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { MiB, request, start, admin, api, initiate } = require('./helpers');

const PART = 10 * MiB;
let peers;
before(async () => {
  peers = await start({ token: 'secret-1' });
});
after(() => peers.close());
beforeEach(() => admin(peers, 'POST', '/reset'));

const valid = { file_name: 'a.mp4', file_size: 10, content_type: 'video/mp4', asset_category: 'RAW' };

test('only the configured bearer token is accepted', async () => {
  const upload = `${peers.info.api_url}/mediaassets/upload`;
  const send = (authorization, endpoint = upload) =>
    request(endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(authorization ? { Authorization: authorization } : {}) },
      body: JSON.stringify(valid),
    });
  const cases = [
    { auth: null, status: 401, detail: 'Not authenticated' },
    { auth: 'Bearer secret-2', status: 401, detail: 'Invalid authentication credentials' },
    { auth: 'secret-1', status: 401 },
    { auth: 'Bearer secret-1', status: 201 },
    { auth: 'Bearer secret-1', endpoint: `${peers.info.api_url}/mediaassets/confirm`, status: 422 },
    { auth: 'Bearer secret-2', endpoint: `${peers.info.api_url}/mediaassets/confirm`, status: 401 },
    { config: { token: 'secret-3' }, auth: 'Bearer secret-1', status: 401 },
    { config: { token: 'secret-3' }, auth: 'Bearer secret-3', status: 201 },
    { config: { token: null }, auth: 'Bearer ', status: 401 },
    { config: { token: '' }, auth: 'Bearer ', status: 401 },
  ];
  for (const c of cases) {
    if (c.config) await admin(peers, 'POST', '/config', c.config);
    const res = await send(c.auth, c.endpoint);
    assert.equal(res.status, c.status, JSON.stringify(c));
    if (c.status === 401) {
      assert.equal(res.headers['www-authenticate'], 'Bearer');
      if (c.detail) assert.equal(res.json().detail, c.detail);
    }
  }
});

test('malformed requests are refused with the matching status', async () => {
  const headers = { 'Content-Type': 'application/json', Authorization: 'Bearer secret-1' };
  const base = peers.info.api_url;
  const cases = [
    { name: 'text body', headers: { ...headers, 'Content-Type': 'text/plain' }, body: JSON.stringify(valid), status: 415 },
    { name: 'broken JSON', body: '{"file_name":', status: 400 },
    { name: 'JSON list', body: '[]', status: 422 },
    { name: 'no file name', body: { ...valid, file_name: undefined }, status: 422, loc: 'file_name' },
    { name: 'negative size', body: { ...valid, file_size: -1 }, status: 422, loc: 'file_size' },
    { name: 'fractional size', body: { ...valid, file_size: 1.5 }, status: 422, loc: 'file_size' },
    { name: 'size as text', body: { ...valid, file_size: '10' }, status: 422, loc: 'file_size' },
    { name: 'lower-case category', body: { ...valid, asset_category: 'raw' }, status: 422, loc: 'asset_category' },
    { name: 'numeric project', body: { ...valid, project_id: 7 }, status: 422, loc: 'project_id' },
    { name: 'metadata list', body: { ...valid, meta_data: [] }, status: 422, loc: 'meta_data' },
    { name: 'unknown task', body: { ...valid, task_id: 'no-such-task' }, status: 404 },
    { name: 'GET', method: 'GET', body: undefined, status: 405 },
    { name: 'unknown path', url: `${base}/mediaassets/other`, body: valid, status: 404 },
    { name: 'confirm unknown asset', url: `${base}/mediaassets/confirm`, body: { asset_id: 'nope' }, status: 404 },
    { name: 'confirm bad parts', url: `${base}/mediaassets/confirm`, body: { asset_id: 'x', parts: [{ part_number: 0, etag: 'e' }] }, status: 422, loc: 'parts' },
    { name: 'confirm text width', url: `${base}/mediaassets/confirm`, body: { asset_id: 'x', width: '640' }, status: 422, loc: 'width' },
  ];
  for (const c of cases) {
    const res = await request(c.url ?? `${base}/mediaassets/upload`, {
      method: c.method ?? 'POST',
      headers: c.headers ?? headers,
      body: c.body === undefined || typeof c.body === 'string' ? c.body : JSON.stringify(c.body),
    });
    assert.equal(res.status, c.status, `${c.name}: ${res.text}`);
    if (c.loc) assert.ok(res.json().detail.some(d => d.loc[1] === c.loc), `${c.name}: ${res.text}`);
  }
  assert.deepEqual((await admin(peers, 'GET', '/assets')).assets, []);
});

test('the transfer is chosen by the threshold, with one part URL per 10 MiB', async () => {
  const threshold = 25 * MiB;
  await admin(peers, 'POST', '/config', { multipart_threshold: threshold });
  const cases = [
    { size: 0, parts: null },
    { size: threshold, parts: null },
    { size: threshold + 1, parts: 3 },
    { size: 3 * PART, parts: 3 },
    { size: 3 * PART + 1, parts: 4 },
  ];
  for (const c of cases) {
    const init = await initiate(peers, { file_size: c.size });
    if (c.parts === null) {
      assert.equal(init.strategy, 'SINGLE', `${c.size}`);
      assert.equal(init.parts, undefined);
      const url = new URL(init.upload_url);
      assert.equal(url.origin, peers.info.proxy_url);
      assert.equal(url.searchParams.get('X-Amz-SignedHeaders'), 'content-type;host');
    } else {
      assert.equal(init.strategy, 'MULTIPART', `${c.size}`);
      assert.equal(init.upload_url, undefined);
      assert.deepEqual(init.parts.map(p => p.part_number), Array.from({ length: c.parts }, (_, i) => i + 1));
      for (const part of init.parts) {
        const url = new URL(part.url);
        assert.equal(url.origin, peers.info.proxy_url);
        assert.equal(url.searchParams.get('partNumber'), String(part.part_number));
        assert.equal(url.searchParams.get('uploadId'), init.upload_id);
        assert.equal(url.searchParams.get('X-Amz-SignedHeaders'), 'host');
      }
    }
  }
});

test('extra and reversed part descriptors and another single strategy name', async () => {
  await admin(peers, 'POST', '/config', { multipart_threshold: 0, extra_parts: 1, reverse_parts: true });
  const multi = await initiate(peers, { file_size: PART });
  assert.deepEqual(multi.parts.map(p => p.part_number), [2, 1]);

  await admin(peers, 'POST', '/config', { multipart_threshold: PART, single_strategy: null });
  const unnamed = await initiate(peers, { file_size: 1 });
  assert.equal('strategy' in unnamed, false);
  assert.ok(unnamed.upload_url);

  const bad = await request(`${peers.info.admin_url}/config`, { method: 'POST', body: JSON.stringify({ multipart_threshold: -1 }) });
  assert.equal(bad.status, 400);
});

test('assets join the task they name, and bodies are logged exactly as sent', async () => {
  const rawText = '{"file_name":"orig.mov", "file_size":5,"content_type":"video/quicktime","asset_category":"RAW","project_id":"p1","meta_data":{"width":640}}';
  const raw = await api(peers, 'upload', rawText);
  assert.equal(raw.status, 201, raw.text);
  const { task_id: taskId, asset_id: rawId } = raw.json();
  const thumb = await initiate(peers, { file_name: 'thumb.webp', content_type: 'image/webp', asset_category: 'THUMBNAIL', file_size: 3, task_id: taskId });
  assert.equal(thumb.task_id, taskId);
  const other = await initiate(peers, { file_size: 3 });
  assert.notEqual(other.task_id, taskId);

  const tasks = (await admin(peers, 'GET', '/tasks')).tasks;
  assert.deepEqual(tasks.find(t => t.task_id === taskId).asset_ids, [rawId, thumb.asset_id]);
  const assets = (await admin(peers, 'GET', '/assets')).assets;
  const byId = Object.fromEntries(assets.map(a => [a.asset_id, a]));
  assert.deepEqual(
    [byId[rawId].category, byId[rawId].file_name, byId[rawId].content_type, byId[rawId].project_id, byId[rawId].confirmed],
    ['RAW', 'orig.mov', 'video/quicktime', 'p1', false],
  );
  assert.deepEqual(byId[rawId].meta_data, { width: 640 });
  assert.equal(byId[thumb.asset_id].category, 'THUMBNAIL');
  assert.match(byId[thumb.asset_id].s3_key, new RegExp(`^media/${taskId}/${thumb.asset_id}/thumb\\.webp$`));

  const log = (await admin(peers, 'GET', '/media/requests?endpoint=upload')).requests;
  assert.equal(log.length, 3);
  assert.equal(log[0].body, rawText);
  assert.equal(log[0].headers.authorization, 'Bearer secret-1');
  assert.equal(log[0].headers['content-type'], 'application/json');
  assert.equal(log[0].status, 201);
  assert.equal(JSON.parse(log[0].answer).task_id, taskId);
});

test('answer overrides change the next answers only', async () => {
  await admin(peers, 'POST', '/overrides', [
    { endpoint: 'upload', set: { strategy: 'multipart' }, remove: ['upload_url'] },
    { endpoint: 'upload', status: 503, body: 'maintenance' },
    { endpoint: 'confirm', status: 500, times: -1 },
  ]);
  const patched = await api(peers, 'upload', valid);
  assert.equal(patched.status, 201);
  assert.equal(patched.json().strategy, 'multipart');
  assert.equal('upload_url' in patched.json(), false);
  const failed = await api(peers, 'upload', valid);
  assert.deepEqual([failed.status, failed.text], [503, 'maintenance']);
  const normal = await api(peers, 'upload', valid);
  assert.equal(normal.json().strategy, 'SINGLE');
  for (let i = 0; i < 2; i++) assert.equal((await api(peers, 'confirm', { asset_id: normal.json().asset_id })).status, 500);
  assert.equal((await admin(peers, 'GET', '/overrides')).overrides.length, 1);
  await admin(peers, 'DELETE', '/overrides');
  assert.equal((await api(peers, 'confirm', { asset_id: normal.json().asset_id })).status, 400); // nothing uploaded
});

test('a stall override reads the request and never answers it', async () => {
  await admin(peers, 'POST', '/overrides', { endpoint: 'confirm', stall: true });
  const body = JSON.stringify({ asset_id: 'a-1' });
  const stalled = await request(`${peers.info.api_url}/mediaassets/confirm`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer secret-1' },
    body,
    timeoutMs: 300,
  }).then(
    res => res.status,
    err => err.code,
  );
  assert.equal(stalled, 'TIMEOUT');
  const [entry] = (await admin(peers, 'GET', '/media/requests?endpoint=confirm')).requests;
  assert.deepEqual([entry.body, entry.status, entry.answer], [body, null, null]);
  // Only the next answer stalls.
  assert.equal((await api(peers, 'confirm', { asset_id: 'a-1' })).status, 404);
  await assert.rejects(admin(peers, 'POST', '/overrides', { endpoint: 'confirm', stall: 'yes' }), /stall must be a boolean/);
});
