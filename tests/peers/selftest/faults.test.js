'use strict';
// Every fault kind does what the tests configure, to the request it targets
// and only as often as asked, and the proxy's log shows what it saw.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { MiB, request, start, admin, initiate, md5 } = require('./helpers');

let peers;
before(async () => {
  peers = await start();
});
after(() => peers.close());
// Small bodies to part URLs are enough here: storage takes parts of any size.
async function fresh() {
  await admin(peers, 'POST', '/reset');
  await admin(peers, 'POST', '/config', { multipart_threshold: 0 });
}
beforeEach(fresh);

function outcome(promise) {
  return promise.then(
    res => ({ status: res.status, etag: res.headers.etag ?? null, text: res.text }),
    err => ({ error: err.code ?? err.message }),
  );
}

async function partRequests(part) {
  return (await admin(peers, 'GET', `/proxy/requests?part=${part}`)).requests;
}

test('each fault kind answers part 2 as configured, then passes through', async () => {
  const body = Buffer.alloc(1 * MiB, 7);
  const etag = `"${md5(body)}"`;
  const hash = md5(body);
  const stored = { status: 200, etag, text: '' };
  const cases = [
    { fault: { kind: 'status', status: 500, times: 2 }, want: [{ status: 500 }, { status: 500 }, stored] },
    { fault: { kind: 'status', status: 503, body: 'busy' }, want: [{ status: 503, etag: null, text: 'busy' }, stored] },
    { fault: { kind: 'status_after_store', status: 201 }, want: [{ status: 201, etag, text: '' }, stored] },
    { fault: { kind: 'status_after_store', status: 204 }, want: [{ status: 204, etag, text: '' }, stored] },
    { fault: { kind: 'etag_in_body' }, want: [{ status: 200, etag: null, text: JSON.stringify({ etag: hash }) }, stored] },
    { fault: { kind: 'no_etag' }, want: [{ status: 200, etag: null, text: '' }, stored] },
    { fault: { kind: 'cut', after_bytes: 1000 }, want: [{ error: 'ECONNRESET' }, stored] },
    { fault: { kind: 'cut', after_bytes: 0 }, want: [{ error: 'ECONNRESET' }, stored] },
    { fault: { kind: 'stall' }, want: [{ error: 'TIMEOUT' }, stored] },
    { fault: { kind: 'delay', ms: 20 }, want: [stored, stored] },
    { fault: { kind: 'status', status: 500, times: -1 }, want: [{ status: 500 }, { status: 500 }, { status: 500 }] },
  ];
  for (const c of cases) {
    const label = JSON.stringify(c.fault);
    await fresh();
    const init = await initiate(peers, { file_size: 25 * MiB, file_name: 'faults.mp4' });
    await admin(peers, 'POST', '/faults', { part: 2, ...c.fault });

    const first = await outcome(request(init.parts[0].url, { method: 'PUT', body }));
    assert.deepEqual(first, stored, `${label}: part 1 untouched`);
    for (const [i, want] of c.want.entries()) {
      const timeoutMs = want.error === 'TIMEOUT' ? 300 : 30000;
      const got = await outcome(request(init.parts[1].url, { method: 'PUT', body, timeoutMs }));
      if (want.error === 'ECONNRESET') assert.ok(['ECONNRESET', 'EPIPE'].includes(got.error), `${label} #${i}: ${got.error}`);
      else if (want.etag === undefined) assert.equal(got.status, want.status, `${label} #${i}`);
      else assert.deepEqual(got, want, `${label} #${i}`);
    }

    const log = await partRequests(2);
    assert.equal(log.length, c.want.length, label);
    const applied = c.fault.times === -1 ? c.want.length : c.fault.times ?? 1;
    assert.deepEqual(
      log.map(e => e.fault),
      c.want.map((_, i) => (i < applied ? c.fault.kind : null)),
      label,
    );
    if (c.fault.kind === 'cut' && c.fault.after_bytes > 0) {
      assert.ok(log[0].bytes_received >= 1000 && log[0].bytes_received < body.length, `${label}: ${log[0].bytes_received}`);
    }
    if (c.fault.kind === 'stall') assert.equal(log[0].outcome, 'stalled');
  }
});

test('a fault for the single PUT leaves parts alone, and the other way round', async () => {
  await admin(peers, 'POST', '/faults', [
    { part: 'single', kind: 'status', status: 502 },
    { part: 1, kind: 'status', status: 504 },
  ]);
  await admin(peers, 'POST', '/config', { multipart_threshold: 3 });
  const single = await initiate(peers, { file_size: 3 });
  const multi = await initiate(peers, { file_size: 25 * MiB });
  const part2 = await request(multi.parts[1].url, { method: 'PUT', body: 'abc' });
  const singlePut = await request(single.upload_url, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: 'abc' });
  const part1 = await request(multi.parts[0].url, { method: 'PUT', body: 'abc' });
  assert.deepEqual([part2.status, singlePut.status, part1.status], [200, 502, 504]);
  assert.deepEqual((await admin(peers, 'GET', '/faults')).faults, []);
});

test('the log keeps each request\'s headers, time and concurrency', async () => {
  const init = await initiate(peers, { file_size: 25 * MiB });
  await admin(peers, 'POST', '/faults', { part: 'any', kind: 'stall', times: 2 });
  const giveUp = new AbortController();
  const stalled = [0, 1].map(i =>
    outcome(request(init.parts[i].url, { method: 'PUT', body: 'abc', signal: giveUp.signal })),
  );
  while ((await admin(peers, 'GET', '/proxy/requests')).requests.length < 2) {
    await new Promise(resolve => setTimeout(resolve, 10));
  }
  const res = await request(init.parts[2].url, { method: 'PUT', headers: { Expect: '100-continue' }, body: 'abcd' });
  assert.equal(res.status, 200);
  giveUp.abort();
  await Promise.all(stalled);

  const [third] = await partRequests(3);
  assert.equal(third.in_flight, 3);
  assert.equal(third.method, 'PUT');
  assert.equal(third.headers.expect, '100-continue');
  assert.equal(third.headers['content-length'], '4');
  assert.equal('content-type' in third.headers, false);
  assert.equal(third.bytes_received, 4);
  assert.equal(third.upload_id, init.upload_id);
  assert.equal(third.key, init.s3_key);
  assert.equal(third.etag, `"${md5('abcd')}"`);
  assert.ok(third.received_at_ms > Date.now() - 60000 && third.received_at_ms <= third.completed_at_ms);
});

test('bad fault rules are refused and leave the queue as it was', async () => {
  await admin(peers, 'POST', '/faults', { part: 1, kind: 'stall' });
  for (const rule of [
    { kind: 'explode' },
    { kind: 'status', status: 99 },
    { kind: 'status', part: 0 },
    { kind: 'cut', after_bytes: -1 },
    { kind: 'status', times: 0 },
  ]) {
    const res = await request(`${peers.info.admin_url}/faults`, {
      method: 'POST',
      body: JSON.stringify([{ part: 2, kind: 'no_etag' }, rule]),
    });
    assert.equal(res.status, 400, JSON.stringify(rule));
  }
  assert.deepEqual((await admin(peers, 'GET', '/faults')).faults.map(f => [f.part, f.kind]), [[1, 'stall']]);
});
