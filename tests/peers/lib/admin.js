'use strict';
// Control port for the tests: plain HTTP on loopback, JSON in and out. Kept
// apart from the media service so its answers and request log stay exactly
// what the client saw, and so it stays plain HTTP in HTTPS mode.

const http = require('node:http');
const { digestFile } = require('./storage');
const { EXTENSIONS } = require('./media_service');
const { HttpError, readBody, sendJson, listen, closeServer } = require('./http_util');

class AdminApi {
  constructor({ media, proxy, storage, info }) {
    this.media = media;
    this.proxy = proxy;
    this.storage = storage;
    this.info = info;
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    this.port = await listen(this.server);
    this.url = `http://127.0.0.1:${this.port}`;
  }

  async handle(req, res) {
    try {
      const text = (await readBody(req)).toString('utf8');
      let body = null;
      if (text.trim()) {
        try {
          body = JSON.parse(text);
        } catch {
          throw new HttpError(400, 'body is not JSON');
        }
      }
      const url = new URL(req.url, 'http://admin');
      const [status, value] = await this.route(req.method, url, body);
      sendJson(res, status, value);
    } catch (err) {
      const status = err instanceof HttpError ? err.status : 400;
      sendJson(res, status, { error: err instanceof HttpError ? err.detail : err.message });
    }
  }

  async route(method, url, body) {
    const path = url.pathname.replace(/\/+$/, '') || '/';
    const key = `${method} ${path}`;
    const asList = value => (Array.isArray(value) ? value : [value]);
    switch (key) {
      case 'GET /state':
        return [200, this.state()];
      case 'POST /config':
        this.media.configure(body ?? {});
        return [200, { config: this.media.config }];
      case 'POST /reset':
        this.media.reset();
        this.proxy.clearFaults();
        this.proxy.clearLog();
        return [200, this.state()];
      case 'GET /faults':
        return [200, { faults: this.proxy.faults }];
      case 'POST /faults': {
        // All or none: a bad rule in a list leaves the queue as it was.
        const rules = asList(body);
        const before = [...this.proxy.faults];
        try {
          for (const rule of rules) this.proxy.addFault(rule ?? {});
        } catch (err) {
          this.proxy.faults = before;
          throw err;
        }
        return [200, { faults: this.proxy.faults }];
      }
      case 'DELETE /faults':
        this.proxy.clearFaults();
        return [200, { faults: [] }];
      case 'GET /overrides':
        return [200, { overrides: this.media.overrides }];
      case 'POST /overrides': {
        const before = [...this.media.overrides];
        try {
          for (const rule of asList(body)) this.media.addOverride(rule ?? {});
        } catch (err) {
          this.media.overrides = before;
          throw err;
        }
        return [200, { overrides: this.media.overrides }];
      }
      case 'DELETE /overrides':
        this.media.overrides = [];
        return [200, { overrides: [] }];
      case 'GET /proxy/requests':
        return [200, { requests: this.proxyRequests(url.searchParams) }];
      case 'DELETE /proxy/requests':
        this.proxy.clearLog();
        return [200, { requests: [] }];
      case 'GET /media/requests': {
        const endpoint = url.searchParams.get('endpoint');
        const requests = this.media.log.filter(
          entry => !endpoint || entry.path.split('?')[0].endsWith(`/mediaassets/${endpoint}`),
        );
        return [200, { requests }];
      }
      case 'DELETE /media/requests':
        this.media.log = [];
        return [200, { requests: [] }];
      case 'DELETE /requests':
        this.media.log = [];
        this.proxy.clearLog();
        return [200, {}];
      case 'GET /tasks':
        return [200, { tasks: this.media.listTasks() }];
      case 'POST /tasks/forget': {
        const taskId = body?.task_id;
        if (taskId !== undefined && typeof taskId !== 'string') throw new Error('task_id must be a string');
        return [200, { forgotten: this.media.forgetTasks(taskId) }];
      }
      case 'POST /storage/abort': {
        let uploadId;
        if (body?.asset_id !== undefined) {
          const asset = this.media.assets.get(body.asset_id);
          if (!asset || !asset.upload_id) throw new HttpError(404, 'no multipart asset of that id');
          uploadId = asset.upload_id;
        }
        return [200, { aborted: await this.storage.abortMultipart(uploadId) }];
      }
      case 'POST /storage/expire_urls':
        return [200, { expired: this.storage.expireWrapped() }];
      case 'POST /faults/release': {
        const target = body?.part ?? 'any';
        if (!(target === 'any' || target === 'single' || (Number.isInteger(target) && target >= 1))) {
          throw new Error('part must be a part number, "single" or "any"');
        }
        return [200, { released: this.proxy.releaseHeld(target) }];
      }
      case 'GET /assets':
        return [200, { assets: this.media.listAssets() }];
      case 'POST /compare':
        return [200, await this.compare(body ?? {})];
      default:
        if (method === 'GET' && path.startsWith('/assets/')) {
          const asset = this.media.assets.get(decodeURIComponent(path.slice('/assets/'.length)));
          if (!asset) throw new HttpError(404, 'no such asset');
          return [200, asset];
        }
        for (const ext of EXTENSIONS) {
          // Records of the older roads: admin(service, method, path, body) -> [status, value] or null.
          const answer = ext.admin ? await ext.admin(this.media, method, path, body) : null;
          if (answer) return answer;
        }
        throw new HttpError(404, `no admin route ${key}`);
    }
  }

  state() {
    return {
      ...this.info,
      config: this.media.config,
      faults: this.proxy.faults,
      overrides: this.media.overrides,
      open_multipart_uploads: this.storage.uploads.size,
      held_requests: this.proxy.held.map(held => held.entry.seq),
    };
  }

  // Filters: part=<n> or part=single, method=PUT.
  proxyRequests(params) {
    const part = params.get('part');
    const method = params.get('method');
    return this.proxy.log.filter(entry => {
      if (method && entry.method !== method.toUpperCase()) return false;
      if (part === 'single') return entry.part_number === null;
      if (part) return entry.part_number === Number(part);
      return true;
    });
  }

  // Whether the stored object equals a local file, by size and SHA-256.
  async compare({ asset_id: assetId, key, file }) {
    if (typeof file !== 'string' || !file) throw new Error('file must be a path');
    let objectKey = key;
    if (assetId !== undefined) {
      const asset = this.media.assets.get(assetId);
      if (!asset) throw new HttpError(404, 'no such asset');
      objectKey = asset.s3_key;
    }
    if (typeof objectKey !== 'string' || !objectKey) throw new Error('give asset_id or key');
    const [stored, local] = await Promise.all([this.storage.digest(objectKey), digestFile(file)]);
    return {
      key: objectKey,
      identical: Boolean(stored && local && stored.size === local.size && stored.sha256 === local.sha256),
      stored: stored ? { exists: true, ...stored } : { exists: false, size: null, sha256: null },
      local: local ? { exists: true, ...local } : { exists: false, size: null, sha256: null },
    };
  }

  async close() {
    await closeServer(this.server);
  }
}

module.exports = { AdminApi };
