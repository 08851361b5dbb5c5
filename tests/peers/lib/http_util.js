'use strict';
// Small helpers shared by the peers' HTTP servers.

const { performance } = require('node:perf_hooks');

// Wall-clock milliseconds with sub-millisecond resolution, so the tests can
// measure the gaps between retried requests.
function nowMs() {
  return performance.timeOrigin + performance.now();
}

class HttpError extends Error {
  constructor(status, detail) {
    super(typeof detail === 'string' ? detail : JSON.stringify(detail));
    this.status = status;
    this.detail = detail;
  }
}

// Reads a whole request body, refusing anything over `limit` bytes so a stray
// upload to the wrong port cannot fill the memory.
function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', chunk => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        reject(new HttpError(413, `request body over ${limit} bytes`));
        req.resume();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!failed) resolve(Buffer.concat(chunks));
    });
    req.on('error', err => {
      if (!failed) {
        failed = true;
        reject(err);
      }
    });
  });
}

// Sends `text` with an exact Content-Length; returns the text so callers can
// record what went out.
function sendText(res, status, text, contentType, extraHeaders = {}) {
  const bodyless = status === 204 || status === 304;
  const payload = bodyless ? '' : text;
  res.writeHead(status, {
    ...extraHeaders,
    ...(bodyless ? {} : { 'Content-Type': contentType, 'Content-Length': Buffer.byteLength(payload) }),
  });
  res.end(payload);
  return payload;
}

function sendJson(res, status, value, extraHeaders = {}) {
  return sendText(res, status, JSON.stringify(value), 'application/json', extraHeaders);
}

function escapeXml(text) {
  return String(text).replace(/[<>&'"]/g, c => `&#${c.charCodeAt(0)};`);
}

// The error document object storage answers with.
function s3ErrorXml(code, message) {
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${escapeXml(code)}</Code><Message>${escapeXml(message)}</Message>` +
    `<RequestId>${Math.random().toString(16).slice(2, 18).toUpperCase()}</RequestId></Error>`
  );
}

// Listens on a free loopback port and resolves with it.
function listen(server, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// Stops a server at once: stalled and kept-alive connections are dropped
// rather than waited for.
function closeServer(server) {
  return new Promise(resolve => {
    if (!server || !server.listening) return resolve();
    server.close(() => resolve());
    if (typeof server.closeAllConnections === 'function') server.closeAllConnections();
  });
}

module.exports = { nowMs, HttpError, readBody, sendText, sendJson, s3ErrorXml, listen, closeServer };
