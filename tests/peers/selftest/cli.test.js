'use strict';
// The command the C++ tests start: one ready line, HTTPS with a throwaway CA
// that other authorities' clients refuse, and a clean exit that removes the
// temporary folder when standard input closes or on SIGTERM.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { request, tempDir } = require('./helpers');

const SCRIPT = path.join(__dirname, '..', 'media_peer.js');

function launch(args) {
  const child = spawn(process.execPath, [SCRIPT, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', chunk => (stderr += chunk));
  const exited = new Promise(resolve => child.on('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', line => resolve(JSON.parse(line)));
    child.on('close', () => reject(new Error(`exited before ready: ${stderr}`)));
  });
  return { child, ready, exited, stderr: () => stderr };
}

test('HTTPS mode serves with a certificate of its own CA only', async () => {
  const parent = tempDir();
  const peer = launch(['--https', '--https-storage', '--dir', parent, '--token', 'tls-token']);
  try {
    const info = await peer.ready;
    assert.equal(info.ready, true);
    assert.match(info.api_url, /^https:\/\/127\.0\.0\.1:\d+\/api\/v1$/);
    assert.match(info.proxy_url, /^https:\/\/127\.0\.0\.1:\d+$/);
    assert.match(info.admin_url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.ok(info.temp_dir.startsWith(parent));
    const ca = fs.readFileSync(info.ca_file);
    const otherCa = fs.readFileSync(info.other_ca_file);

    const body = JSON.stringify({ file_name: 'a.mp4', file_size: 3, content_type: 'video/mp4', asset_category: 'RAW' });
    const headers = { 'Content-Type': 'application/json', Authorization: 'Bearer tls-token' };
    const init = await request(`${info.api_url}/mediaassets/upload`, { method: 'POST', headers, body, ca });
    assert.equal(init.status, 201, init.text);
    const { upload_url: uploadUrl } = init.json();
    assert.ok(uploadUrl.startsWith(`${info.proxy_url}/`));
    const put = await request(uploadUrl, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: 'abc', ca });
    assert.equal(put.status, 200, put.text);

    for (const url of [`${info.api_url}/mediaassets/upload`, uploadUrl]) {
      for (const trust of [otherCa, undefined]) {
        await assert.rejects(request(url, { method: 'POST', headers, body, ca: trust }), err => {
          assert.match(err.code, /CERT|SIGNATURE|ISSUER/);
          return true;
        });
      }
    }
  } finally {
    peer.child.stdin.end();
  }
  assert.deepEqual(await peer.exited, { code: 0, signal: null });
  assert.deepEqual(fs.readdirSync(parent), []);
  fs.rmSync(parent, { recursive: true, force: true });
});

test('it stops cleanly on stdin close and on SIGTERM', async () => {
  for (const stop of ['stdin', 'SIGTERM']) {
    const peer = launch([]);
    const info = await peer.ready;
    assert.ok(fs.existsSync(info.temp_dir));
    assert.equal((await request(`${info.admin_url}/state`)).json().api_url, info.api_url);
    if (stop === 'stdin') peer.child.stdin.end();
    else peer.child.kill('SIGTERM');
    assert.deepEqual(await peer.exited, { code: 0, signal: null }, stop);
    assert.equal(fs.existsSync(info.temp_dir), false, stop);
    assert.equal(peer.stderr(), '', stop);
  }
});

test('a bad argument fails with a ready:false line', async () => {
  const peer = launch(['--threshold', 'lots']);
  const line = await peer.ready;
  assert.equal(line.ready, false);
  assert.match(line.error, /--threshold/);
  assert.equal((await peer.exited).code, 2);
});
