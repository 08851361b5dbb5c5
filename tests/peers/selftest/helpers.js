'use strict';
// Shared pieces of the peers' self-tests: a plain HTTP(S) client that sends
// exactly the headers it is given, and shortcuts to the peers' endpoints.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { startPeers } = require('../lib/peers');

const MiB = 1024 * 1024;

// Resolves with {status, headers, text, json()} or rejects with the socket
// error (ECONNRESET, a TLS failure, TIMEOUT, an abort through `signal`).
function request(url, { method = 'GET', headers = {}, body, ca, timeoutMs = 30000, signal } = {}) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const lib = target.protocol === 'https:' ? https : http;
    const allHeaders = { ...headers };
    if (body !== undefined) allHeaders['Content-Length'] = Buffer.byteLength(body);
    const req = lib.request(
      target,
      { method, headers: allHeaders, ca, agent: false, timeout: timeoutMs, signal },
      res => {
        const chunks = [];
        res.on('data', c => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          resolve({ status: res.statusCode, headers: res.headers, text, json: () => JSON.parse(text) });
        });
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(Object.assign(new Error('timeout'), { code: 'TIMEOUT' })));
    req.on('error', reject);
    req.end(body);
  });
}

// Starts the peers for one test file; `t.after` style cleanup is the caller's.
function start(options = {}) {
  return startPeers({ parentDir: os.tmpdir(), ...options });
}

async function admin(peers, method, route, body) {
  const res = await request(peers.info.admin_url + route, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (res.status !== 200) throw new Error(`admin ${method} ${route}: ${res.status} ${res.text}`);
  return res.json();
}

function api(peers, endpoint, value, { token = peers.info.token, ca } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  return request(`${peers.info.api_url}/mediaassets/${endpoint}`, {
    method: 'POST',
    headers,
    body: typeof value === 'string' ? value : JSON.stringify(value),
    ca,
  });
}

async function initiate(peers, fields) {
  const res = await api(peers, 'upload', {
    file_name: 'clip.mp4',
    content_type: 'video/mp4',
    asset_category: 'RAW',
    ...fields,
  });
  if (res.status !== 201) throw new Error(`initiate: ${res.status} ${res.text}`);
  return res.json();
}

// Random bytes written to a file in `dir`; returns {file, data}.
function randomFile(dir, name, size) {
  const data = crypto.randomBytes(size);
  const file = path.join(dir, name);
  fs.writeFileSync(file, data);
  return { file, data };
}

function md5(data) {
  return crypto.createHash('md5').update(data).digest('hex');
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'media-peer-test-'));
}

module.exports = { MiB, request, start, admin, api, initiate, randomFile, md5, tempDir };
