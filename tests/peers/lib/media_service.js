'use strict';
// The stand-in media service: opens uploads (handing out presigned storage
// URLs, one per 10 MiB part above the multipart threshold) and confirms them
// against what really reached storage. Every request is recorded with its
// body exactly as sent, so the tests can check field order.

const crypto = require('node:crypto');
const http = require('node:http');
const https = require('node:https');
const { StorageError, URL_STYLES } = require('./storage');
const { nowMs, HttpError, readBody, sendJson, sendText, listen, closeServer } = require('./http_util');

const API_PREFIX = '/api/v1';
// The older upload roads live in modules of their own. Each exports
// route(method, path) -> endpoint name or null (path below the API prefix),
// handle(service, endpoint, req, bodyText) -> [status, answer], and reset(service).
const EXTENSIONS = [require('./legacy_api'), require('./presigned_api')];
const PART_SIZE = 10 * 1024 * 1024;
const CATEGORIES = new Set(['RAW', 'THUMBNAIL', 'TRANSCODED']);

function defaultConfig() {
  return {
    token: 'peer-token',
    multipart_threshold: 100 * 1024 * 1024,
    single_strategy: 'SINGLE', // null leaves the key out of the answer
    extra_parts: 0, // descriptors handed out past the end of the file
    reverse_parts: false, // hand the descriptors out last part first
    encryption: null, // what the bucket answers PUTs with: null, "AES256", "aws:kms", "aws:kms:dsse", "sse-c"
    url_style: 'sigv4', // presigned URLs of the asset road: "sigv4", "sigv2" (Expires=) or "opaque"
    url_lifetime: 3600, // seconds the asset road's URLs work
  };
}

// Checks a partial configuration from the tests; returns the fields to apply.
function validateConfig(input) {
  const out = {};
  const check = (name, ok, what) => {
    if (!(name in input)) return;
    if (!ok(input[name])) throw new Error(`${name} must be ${what}`);
    out[name] = input[name];
  };
  check('token', v => v === null || typeof v === 'string', 'a string or null');
  check('multipart_threshold', v => Number.isSafeInteger(v) && v >= 0, 'a non-negative integer');
  check('single_strategy', v => v === null || typeof v === 'string', 'a string or null');
  check('extra_parts', v => Number.isInteger(v) && v >= 0 && v <= 100, 'an integer from 0 to 100');
  check('reverse_parts', v => typeof v === 'boolean', 'a boolean');
  check(
    'encryption',
    v => v === null || ['AES256', 'aws:kms', 'aws:kms:dsse', 'sse-c'].includes(v),
    'null, "AES256", "aws:kms", "aws:kms:dsse" or "sse-c"',
  );
  check('url_style', v => URL_STYLES.has(v), '"sigv4", "sigv2" or "opaque"');
  check('url_lifetime', v => Number.isInteger(v) && v >= 1 && v <= 7 * 24 * 3600, 'seconds from 1 to 604800');
  const unknown = Object.keys(input).filter(k => !(k in defaultConfig()));
  if (unknown.length) throw new Error(`unknown setting ${unknown.join(', ')}`);
  return out;
}

// Keys that storage can hold as files whatever the client names its file.
function safeName(fileName) {
  const cleaned = fileName.replace(/[^A-Za-z0-9._-]/g, '_').replace(/^\.+/, '_');
  return cleaned.slice(0, 120) || 'file';
}

function invalid(loc, msg) {
  return { loc: ['body', loc], msg };
}

function isString(v) {
  return typeof v === 'string';
}

class MediaService {
  // `settings` overrides the defaults, also for every reset.
  constructor({ storage, tls = null, settings = {} }) {
    this.storage = storage;
    this.tls = tls;
    this.startSettings = { ...defaultConfig(), ...validateConfig(settings) };
    this.config = { ...this.startSettings };
    this.overrides = [];
    this.log = [];
    this.seq = 0;
    this.tasks = new Map();
    this.assets = new Map();
    this.verbose = false;
    const handler = (req, res) => this.handle(req, res);
    this.server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler);
  }

  async start() {
    this.port = await listen(this.server);
    this.url = `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}${API_PREFIX}`;
  }

  configure(input) {
    Object.assign(this.config, validateConfig(input));
    return this.config;
  }

  // Changes the next answer(s) of one endpoint: a status and body of their own,
  // keys set or removed in the normal answer, or no answer at all (`stall`).
  addOverride(input) {
    const rule = { times: 1, set: {}, remove: [], ...input };
    if (rule.endpoint !== 'upload' && rule.endpoint !== 'confirm' && !this.extensionOf(rule.endpoint)) {
      throw new Error('endpoint must be "upload", "confirm" or an endpoint of an older road');
    }
    if (!Number.isInteger(rule.times) || rule.times === 0) throw new Error('times must be a non-zero integer');
    if (rule.status !== undefined && !(Number.isInteger(rule.status) && rule.status >= 200 && rule.status <= 599)) {
      throw new Error('status must be an HTTP status');
    }
    if (rule.body !== undefined && !isString(rule.body)) throw new Error('body must be a string');
    for (const flag of ['stall', 'drop_answer', 'stall_answer']) {
      if (rule[flag] !== undefined && typeof rule[flag] !== 'boolean') throw new Error(`${flag} must be a boolean`);
    }
    if (typeof rule.set !== 'object' || rule.set === null || Array.isArray(rule.set)) throw new Error('set must be an object');
    if (!Array.isArray(rule.remove) || !rule.remove.every(isString)) throw new Error('remove must be a list of keys');
    this.overrides.push(rule);
    return rule;
  }

  // The extension module that serves `endpoint`, if any.
  extensionOf(endpoint) {
    return EXTENSIONS.find(ext => (ext.endpoints ?? []).includes(endpoint)) ?? null;
  }

  takeOverride(endpoint) {
    const index = this.overrides.findIndex(rule => rule.endpoint === endpoint);
    if (index < 0) return null;
    const rule = this.overrides[index];
    if (rule.times > 0 && --rule.times === 0) this.overrides.splice(index, 1);
    return rule;
  }

  reset() {
    for (const ext of EXTENSIONS) ext.reset(this);
    this.config = { ...this.startSettings };
    this.overrides = [];
    this.log = [];
    this.tasks.clear();
    this.assets.clear();
  }

  async handle(req, res) {
    const entry = {
      seq: ++this.seq,
      method: req.method,
      path: req.url,
      headers: { ...req.headers },
      body: null,
      received_at_ms: nowMs(),
      status: null,
      answer: null,
    };
    this.log.push(entry);
    const reply = (status, value, headers) => {
      entry.status = status;
      entry.answer = typeof value === 'string' ? sendText(res, status, value, 'text/plain', headers) : sendJson(res, status, value, headers);
      if (this.verbose) process.stderr.write(`[media] ${req.method} ${req.url} -> ${status}\n`);
    };
    try {
      const body = await readBody(req);
      entry.body = body.toString('utf8');
      const route = this.route(req);
      this.authorize(req);
      const extension = this.extensionOf(route);
      // The older roads parse their own bodies (some send none).
      const request = extension ? null : this.parseJson(req, entry.body);
      const override = this.takeOverride(route);
      if (override?.stall) {
        // The request was read; the client waits until it gives up.
        if (this.verbose) process.stderr.write(`[media] ${req.method} ${req.url} stalled\n`);
        return undefined;
      }
      if (override && override.status !== undefined) {
        return reply(override.status, override.body ?? { detail: `Injected failure ${override.status}` });
      }
      const [status, answer] = extension
        ? await extension.handle(this, route, req, entry.body)
        : route === 'upload'
          ? await this.initiate(request)
          : await this.confirm(request);
      if (override?.drop_answer || override?.stall_answer) {
        // Handled, as if the service went away before its answer left.
        entry.status = null;
        entry.answer = JSON.stringify(answer);
        entry.dropped = true;
        if (override.drop_answer) req.socket.destroy();
        return undefined;
      }
      for (const name of override?.remove ?? []) delete answer[name];
      Object.assign(answer, override?.set ?? {});
      return reply(status, override?.body ?? answer);
    } catch (err) {
      if (err instanceof HttpError) {
        const headers = err.status === 401 ? { 'WWW-Authenticate': 'Bearer' } : {};
        return reply(err.status, { detail: err.detail }, headers);
      }
      process.stderr.write(`[media] ${req.method} ${req.url} failed: ${err.stack || err}\n`);
      return reply(500, { detail: `Internal error: ${err.message}` });
    }
  }

  route(req) {
    const path = req.url.split('?')[0];
    const routes = { [`${API_PREFIX}/mediaassets/upload`]: 'upload', [`${API_PREFIX}/mediaassets/confirm`]: 'confirm' };
    if (!routes[path] && path.startsWith(API_PREFIX)) {
      for (const ext of EXTENSIONS) {
        const name = ext.route(req.method, path.slice(API_PREFIX.length));
        if (name) return name;
      }
    }
    const route = routes[path];
    if (!route) throw new HttpError(404, 'Not Found');
    if (req.method !== 'POST') throw new HttpError(405, 'Method Not Allowed');
    return route;
  }

  authorize(req) {
    const header = req.headers.authorization;
    if (!header) throw new HttpError(401, 'Not authenticated');
    const token = this.config.token;
    if (!token || header !== `Bearer ${token}`) throw new HttpError(401, 'Invalid authentication credentials');
  }

  parseJson(req, text) {
    const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') throw new HttpError(415, 'Content-Type must be application/json');
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      throw new HttpError(400, 'Request body is not valid JSON');
    }
    if (typeof value !== 'object' || value === null || Array.isArray(value)) {
      throw new HttpError(422, [invalid('', 'Request body must be a JSON object')]);
    }
    return value;
  }

  async initiate(body) {
    const errors = [];
    if (!isString(body.file_name) || !body.file_name) errors.push(invalid('file_name', 'field required: non-empty string'));
    if (!Number.isSafeInteger(body.file_size) || body.file_size < 0) {
      errors.push(invalid('file_size', 'field required: non-negative integer'));
    }
    if (!isString(body.content_type) || !body.content_type) {
      errors.push(invalid('content_type', 'field required: non-empty string'));
    }
    if (!CATEGORIES.has(body.asset_category)) {
      errors.push(invalid('asset_category', 'field required: one of RAW, THUMBNAIL, TRANSCODED'));
    }
    for (const name of ['project_id', 'playlist_id', 'task_id']) {
      if (name in body && !isString(body[name])) errors.push(invalid(name, 'must be a string'));
    }
    if ('meta_data' in body && (typeof body.meta_data !== 'object' || body.meta_data === null || Array.isArray(body.meta_data))) {
      errors.push(invalid('meta_data', 'must be an object'));
    }
    if (errors.length) throw new HttpError(422, errors);

    let task;
    if (body.task_id !== undefined) {
      task = this.tasks.get(body.task_id);
      if (!task) throw new HttpError(404, 'Task not found');
    } else {
      task = {
        task_id: crypto.randomUUID(),
        project_id: body.project_id ?? null,
        playlist_id: body.playlist_id ?? null,
        asset_ids: [],
      };
      this.tasks.set(task.task_id, task);
    }

    const assetId = crypto.randomUUID();
    const key = `media/${task.task_id}/${assetId}/${safeName(body.file_name)}`;
    const multipart = body.file_size > this.config.multipart_threshold;
    const asset = {
      asset_id: assetId,
      task_id: task.task_id,
      category: body.asset_category,
      file_name: body.file_name,
      file_size: body.file_size,
      content_type: body.content_type,
      project_id: body.project_id ?? null,
      playlist_id: body.playlist_id ?? null,
      meta_data: body.meta_data ?? null,
      s3_key: key,
      strategy: multipart ? 'MULTIPART' : 'SINGLE',
      upload_id: null,
      part_count: 0,
      confirmed: false,
      width: null,
      height: null,
      duration: null,
    };

    const answer = { task_id: task.task_id, asset_id: assetId };
    if (multipart) {
      asset.upload_id = await this.storage.createMultipart(key, body.content_type);
      asset.part_count = Math.max(1, Math.ceil(body.file_size / PART_SIZE));
      const numbers = Array.from({ length: asset.part_count + this.config.extra_parts }, (_, i) => i + 1);
      if (this.config.reverse_parts) numbers.reverse();
      const parts = [];
      for (const n of numbers) {
        parts.push({ part_number: n, url: await this.storage.presignPart(key, asset.upload_id, n, this.urlOptions()) });
      }
      Object.assign(answer, { strategy: 'MULTIPART', upload_id: asset.upload_id, part_size: PART_SIZE, parts });
    } else {
      if (this.config.single_strategy !== null) answer.strategy = this.config.single_strategy;
      answer.upload_url = await this.storage.presignPut(key, body.content_type, this.urlOptions());
    }
    answer.s3_key = key;
    answer.expires_in = this.config.url_lifetime;

    this.assets.set(assetId, asset);
    task.asset_ids.push(assetId);
    return [201, answer];
  }

  async confirm(body) {
    const errors = [];
    if (!isString(body.asset_id) || !body.asset_id) errors.push(invalid('asset_id', 'field required: non-empty string'));
    if ('parts' in body) {
      const ok =
        Array.isArray(body.parts) &&
        body.parts.every(
          p => p && typeof p === 'object' && Number.isInteger(p.part_number) && p.part_number >= 1 && isString(p.etag),
        );
      if (!ok) errors.push(invalid('parts', 'must be a list of {part_number: integer >= 1, etag: string}'));
    }
    for (const name of ['width', 'height']) {
      if (name in body && !Number.isInteger(body[name])) errors.push(invalid(name, 'must be an integer'));
    }
    if ('duration' in body && typeof body.duration !== 'number') errors.push(invalid('duration', 'must be a number'));
    if (errors.length) throw new HttpError(422, errors);

    const asset = this.assets.get(body.asset_id);
    if (!asset) throw new HttpError(404, 'Asset not found');
    if (asset.confirmed) throw new HttpError(409, 'Asset upload already completed');

    if (asset.strategy === 'MULTIPART') {
      if (!body.parts || body.parts.length === 0) {
        throw new HttpError(400, 'parts are required to complete a multipart upload');
      }
      try {
        // Storage would happily join a subset of the parts; the service
        // refuses an object shorter or longer than announced before it exists.
        const total = this.storage.checkParts(asset.s3_key, asset.upload_id, body.parts);
        if (total !== asset.file_size) {
          throw new HttpError(400, `The listed parts hold ${total} bytes, but ${asset.file_size} were announced`);
        }
        await this.storage.completeMultipart(asset.s3_key, asset.upload_id, body.parts);
      } catch (err) {
        if (err instanceof StorageError) {
          throw new HttpError(400, `Failed to complete multipart upload: ${err.code}: ${err.message}`);
        }
        throw err;
      }
    }
    const stored = await this.storage.head(asset.s3_key);
    if (!stored) throw new HttpError(400, 'Uploaded object not found in storage');
    if (stored.size !== asset.file_size) {
      throw new HttpError(400, `Stored object has ${stored.size} bytes, but ${asset.file_size} were announced`);
    }

    asset.confirmed = true;
    asset.width = body.width ?? null;
    asset.height = body.height ?? null;
    asset.duration = body.duration ?? null;
    return [
      200,
      {
        asset_id: asset.asset_id,
        task_id: asset.task_id,
        asset_category: asset.category,
        status: 'UPLOADED',
        s3_key: asset.s3_key,
        file_size: stored.size,
      },
    ];
  }

  urlOptions() {
    return { style: this.config.url_style, lifetime: this.config.url_lifetime };
  }

  // The service loses a task and its assets: joining it is 404 "Task not
  // found", confirming one of its assets 404 "Asset not found". All tasks
  // when `taskId` is absent. Gives the forgotten task ids.
  forgetTasks(taskId) {
    const ids = taskId === undefined ? [...this.tasks.keys()] : [taskId];
    const forgotten = [];
    for (const id of ids) {
      const task = this.tasks.get(id);
      if (!task) continue;
      for (const assetId of task.asset_ids) this.assets.delete(assetId);
      this.tasks.delete(id);
      forgotten.push(id);
    }
    return forgotten;
  }

  listTasks() {
    return [...this.tasks.values()];
  }

  listAssets() {
    return [...this.assets.values()];
  }

  async close() {
    await closeServer(this.server);
  }
}

module.exports = { MediaService, PART_SIZE, defaultConfig, EXTENSIONS };
