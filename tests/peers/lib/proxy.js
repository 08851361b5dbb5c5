'use strict';
// The storage address clients are given. It forwards each request unchanged
// (Host header, path and query included, so presigned signatures still hold)
// and streams bodies both ways, so gigabyte uploads pass in bounded memory.
// Tests queue faults per part number or for the single PUT, and read back
// every request it saw.

const crypto = require('node:crypto');
const http = require('node:http');
const https = require('node:https');
const { Transform, pipeline } = require('node:stream');
const { verifyPresigned } = require('./sigv4');
const { NO_SUCH_UPLOAD } = require('./storage');
const { nowMs, sendText, s3ErrorXml, listen, closeServer } = require('./http_util');

const FAULT_KINDS = new Set([
  'status',
  'status_after_store',
  'etag_in_body',
  'no_etag',
  'cut',
  'stall',
  'delay',
  'flip',
  'delay_answer',
  'hold',
]);
const HOP_BY_HOP = ['connection', 'keep-alive', 'proxy-connection', 'te', 'trailer', 'upgrade', 'expect'];

// Validates a fault rule from the tests and fills in defaults.
function normalizeFault(input) {
  const rule = { ...input };
  if (!FAULT_KINDS.has(rule.kind)) throw new Error(`unknown fault kind ${JSON.stringify(rule.kind)}`);
  const target = rule.part ?? 'any';
  if (!(target === 'single' || target === 'any' || (Number.isInteger(target) && target >= 1))) {
    throw new Error('part must be a part number, "single" or "any"');
  }
  rule.part = target;
  rule.times = rule.times ?? 1;
  if (!Number.isInteger(rule.times) || rule.times === 0) throw new Error('times must be a non-zero integer');
  if (rule.kind === 'status' || rule.kind === 'status_after_store') {
    rule.status = rule.status ?? 500;
    if (!Number.isInteger(rule.status) || rule.status < 200 || rule.status > 599) {
      throw new Error('status must be an HTTP status from 200 to 599');
    }
  }
  if (rule.kind === 'cut') {
    rule.after_bytes = rule.after_bytes ?? 0;
    if (!Number.isInteger(rule.after_bytes) || rule.after_bytes < 0) throw new Error('after_bytes must be >= 0');
  }
  if (rule.kind === 'delay' || rule.kind === 'delay_answer') {
    rule.ms = rule.ms ?? 0;
    if (!Number.isInteger(rule.ms) || rule.ms < 0) throw new Error('ms must be >= 0');
  }
  if (rule.body !== undefined && typeof rule.body !== 'string') throw new Error('body must be a string');
  if (rule.content_type !== undefined && typeof rule.content_type !== 'string') {
    throw new Error('content_type must be a string');
  }
  return rule;
}

function splitUrl(rawUrl, bucket) {
  const q = rawUrl.indexOf('?');
  const path = q < 0 ? rawUrl : rawUrl.slice(0, q);
  const query = new URLSearchParams(q < 0 ? '' : rawUrl.slice(q + 1));
  const prefix = `/${bucket}/`;
  let key = null;
  if (path.startsWith(prefix)) {
    try {
      key = decodeURIComponent(path.slice(prefix.length));
    } catch {
      key = path.slice(prefix.length);
    }
  }
  const partText = query.get('partNumber');
  const part = partText !== null && /^\d+$/.test(partText) ? Number(partText) : null;
  return { path, key, part, uploadId: query.get('uploadId') };
}

class FaultProxy {
  constructor({ storage, tls = null }) {
    this.storage = storage;
    this.tls = tls;
    this.faults = [];
    this.log = [];
    this.seq = 0;
    this.inFlight = 0;
    this.verbose = false;
    this.held = []; // [{entry, release()}]: requests a `hold` fault keeps unread
    this.config = () => ({}); // the media service's settings (encryption), set by the caller
    const handler = (req, res) => this.handle(req, res);
    this.server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler);
    this.server.requestTimeout = 0; // stalls and slow uploads are the tests' business
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
  }

  async start() {
    this.port = await listen(this.server);
    this.url = `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}`;
  }

  addFault(input) {
    const rule = normalizeFault(input);
    this.faults.push(rule);
    return rule;
  }

  clearFaults() {
    this.faults = [];
    this.releaseHeld('any');
  }

  // Lets held requests of one target ("any", "single" or a part number) go on.
  releaseHeld(target) {
    const matches = held =>
      target === 'any' || (target === 'single' ? held.entry.part_number === null : held.entry.part_number === target);
    const released = this.held.filter(matches);
    this.held = this.held.filter(held => !matches(held));
    for (const held of released) held.release();
    return released.length;
  }

  clearLog() {
    this.log = [];
  }

  // First queued rule that matches; rules for one target apply in the order given.
  takeFault(entry) {
    if (entry.method !== 'PUT') return null;
    const index = this.faults.findIndex(rule =>
      rule.part === 'any' ? true : rule.part === 'single' ? entry.part_number === null : rule.part === entry.part_number,
    );
    if (index < 0) return null;
    const rule = this.faults[index];
    if (rule.times > 0 && --rule.times === 0) this.faults.splice(index, 1);
    return rule;
  }

  handle(req, res) {
    const { path, key, part, uploadId } = splitUrl(req.url, this.storage.bucket);
    const entry = {
      seq: ++this.seq,
      method: req.method,
      url: req.url,
      path,
      key,
      part_number: part,
      upload_id: uploadId,
      headers: { ...req.headers },
      received_at_ms: nowMs(),
      in_flight: ++this.inFlight,
      bytes_received: 0,
      status: null,
      etag: null,
      fault: null,
      held: false,
      outcome: 'pending',
      completed_at_ms: null,
    };
    this.log.push(entry);
    res.on('close', () => {
      this.inFlight--;
      entry.completed_at_ms = nowMs();
      if (entry.outcome === 'pending' || entry.outcome === 'held') entry.outcome = 'closed_before_answer';
      this.held = this.held.filter(held => held.entry !== entry);
      if (this.verbose) {
        process.stderr.write(`[proxy] ${entry.method} ${entry.path} part=${part} -> ${entry.status} (${entry.outcome})\n`);
      }
    });
    req.on('error', () => {}); // a client that goes away is recorded above, not thrown

    // A `flip` fault inverts the first byte on its way to storage, as a
    // faulty network path would.
    let flipPending = false;
    const counter = new Transform({
      transform(chunk, _encoding, callback) {
        entry.bytes_received += chunk.length;
        if (flipPending && chunk.length > 0) {
          chunk = Buffer.from(chunk);
          chunk[0] ^= 0xff;
          flipPending = false;
        }
        callback(null, chunk);
      },
    });

    const rule = this.takeFault(entry);
    flipPending = rule?.kind === 'flip';
    entry.fault = rule ? rule.kind : null;
    switch (rule?.kind) {
      case 'status':
        return this.drain(req, counter, () => this.injected(res, entry, rule));
      case 'cut':
        return this.cut(req, entry, rule.after_bytes);
      case 'stall':
        entry.outcome = 'stalled';
        req.pipe(counter).resume();
        return undefined;
      case 'delay':
        req.pause();
        return setTimeout(() => {
          if (!req.destroyed) this.forward(req, res, entry, counter, null);
        }, rule.ms);
      case 'hold':
        // Nothing of the body is read until the test releases it.
        req.pause();
        entry.held = true;
        entry.outcome = 'held';
        this.held.push({
          entry,
          release: () => {
            entry.held = false;
            entry.outcome = 'pending';
            if (!req.destroyed) this.forward(req, res, entry, counter, null);
          },
        });
        return undefined;
      default:
        return this.forward(req, res, entry, counter, rule);
    }
  }

  drain(req, counter, then) {
    req.pipe(counter);
    counter.on('finish', then);
    counter.resume();
  }

  answer(res, entry, status, text, contentType) {
    if (res.destroyed) return;
    entry.status = status;
    entry.outcome = 'answered';
    sendText(res, status, text, contentType);
  }

  // The answer of a `status` fault: the rule's own body, or an error document
  // as storage would send.
  injected(res, entry, rule) {
    if (rule.body === undefined) {
      return this.answer(res, entry, rule.status, s3ErrorXml('InternalError', `Injected fault: status ${rule.status}`), 'application/xml');
    }
    return this.answer(res, entry, rule.status, rule.body, rule.content_type ?? 'text/plain');
  }

  // Reads `afterBytes` of the body (or all of a shorter one), then drops the
  // connection without an answer.
  cut(req, entry, afterBytes) {
    entry.outcome = 'cut';
    const drop = () => req.socket.destroy();
    if (afterBytes === 0) return drop();
    req.on('data', chunk => {
      entry.bytes_received += chunk.length;
      if (entry.bytes_received >= afterBytes) drop();
    });
    req.on('end', drop);
    return undefined;
  }

  forward(req, res, entry, counter, rule) {
    const unwrapped = this.storage.unwrapUrl(req.url);
    if (unwrapped.url) req.url = unwrapped.url;
    const refusal = unwrapped.refusal ?? this.refuse(req, entry);
    if (refusal) {
      const text = s3ErrorXml(refusal.code, refusal.message);
      return this.drain(req, counter, () => this.answer(res, entry, refusal.status, text, 'application/xml'));
    }
    const headers = { ...req.headers };
    for (const name of HOP_BY_HOP) delete headers[name];
    const upstream = http.request({
      host: '127.0.0.1',
      port: this.storage.port,
      method: req.method,
      path: req.url,
      headers,
      agent: this.agent,
    });
    upstream.on('response', upstreamRes => this.relay(upstreamRes, res, entry, rule));
    upstream.on('error', err => {
      if (!res.headersSent && !res.destroyed) {
        this.answer(res, entry, 502, s3ErrorXml('BadGateway', err.message), 'application/xml');
        entry.outcome = 'upstream_error';
      } else {
        res.destroy();
      }
    });
    pipeline(req, counter, upstream, err => {
      if (err) upstream.destroy();
    });
    return undefined;
  }

  // What storage itself would refuse: bad signatures and unknown uploads.
  refuse(req, entry) {
    const problem = verifyPresigned({
      method: req.method,
      rawUrl: req.url,
      headers: req.headers,
      secrets: this.storage.secrets,
    });
    if (problem) return problem;
    if (entry.part_number !== null && entry.upload_id !== null && !this.storage.isOpenUpload(entry.upload_id)) {
      return { status: 404, code: 'NoSuchUpload', message: NO_SUCH_UPLOAD };
    }
    return null;
  }

  relay(upstreamRes, res, entry, rule) {
    const headers = { ...upstreamRes.headers };
    for (const name of HOP_BY_HOP) delete headers[name];
    const storedEtag = headers.etag ?? null;
    const stored = upstreamRes.statusCode === 200 && entry.method === 'PUT';
    if (stored) encrypt(headers, this.config().encryption);
    const etag = headers.etag ?? null;
    if (stored && entry.part_number !== null && entry.upload_id !== null) {
      this.storage.notePart(entry.upload_id, entry.part_number, etag, entry.bytes_received, storedEtag);
    }
    entry.etag = etag;
    if (res.destroyed) return upstreamRes.resume();
    if (rule?.kind === 'delay_answer') {
      // Stored already; only the answer waits.
      upstreamRes.pause();
      setTimeout(() => {
        if (res.destroyed) return upstreamRes.resume();
        return this.answerStored(upstreamRes, res, entry, rule, headers, etag);
      }, rule.ms);
      return undefined;
    }
    return this.answerStored(upstreamRes, res, entry, rule, headers, etag);
  }

  answerStored(upstreamRes, res, entry, rule, headers, etag) {
    let status = upstreamRes.statusCode;
    let replacement = null; // a body of our own instead of storage's
    if (rule?.kind === 'status_after_store') {
      status = rule.status;
      if (rule.body !== undefined) replacement = rule.body;
    } else if (rule?.kind === 'etag_in_body' && etag) {
      delete headers.etag;
      replacement = JSON.stringify({ etag: etag.replace(/"/g, '') });
      headers['content-type'] = 'application/json';
    } else if (rule?.kind === 'no_etag') {
      delete headers.etag;
      replacement = '';
    }
    entry.status = status;
    entry.outcome = 'answered';
    if (replacement !== null || status === 204 || status === 304) {
      upstreamRes.resume();
      delete headers['content-length'];
      delete headers['transfer-encoding'];
      if (status === 204 || status === 304) {
        res.writeHead(status, headers);
        return res.end();
      }
      headers['content-length'] = Buffer.byteLength(replacement ?? '');
      res.writeHead(status, headers);
      return res.end(replacement ?? '');
    }
    res.writeHead(status, headers);
    pipeline(upstreamRes, res, () => {});
    return undefined;
  }

  async close() {
    await closeServer(this.server);
    this.agent.destroy();
  }
}

// What a bucket with server-side encryption answers a PUT: the mode in its
// headers and, except for SSE-S3 (AES256), an ETag that is not the MD5 of the
// bytes.
function encrypt(headers, mode) {
  if (!mode) return;
  if (mode === 'sse-c') {
    headers['x-amz-server-side-encryption-customer-algorithm'] = 'AES256';
    headers['x-amz-server-side-encryption-customer-key-md5'] = crypto.randomBytes(16).toString('base64');
  } else {
    headers['x-amz-server-side-encryption'] = mode;
  }
  if (mode.startsWith('aws:kms')) {
    headers['x-amz-server-side-encryption-aws-kms-key-id'] = 'arn:aws:kms:us-east-1:000000000000:key/peer';
  }
  if (mode !== 'AES256' && headers.etag) headers.etag = `"${crypto.randomBytes(16).toString('hex')}"`;
}

module.exports = { FaultProxy, normalizeFault };
