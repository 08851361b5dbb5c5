'use strict';
// The presigned road of the stand-in media service: upload entries (whose
// presigned URL the legacy module's shared endpoint hands out), client-driven
// multipart uploads completed against what really reached storage, and media
// records on playlists that must name stored objects.
//
// State lives on `service.presigned` (made on first use): `multipart` (Map
// multipart_upload_id -> upload), `media` (records in creation order) and
// `config` ({bare_part_urls}: hand out part URLs as bare texts).

const crypto = require('node:crypto');
const { HttpError } = require('./http_util');
const { StorageError } = require('./storage');
const { registerUpload } = require('./legacy_api');

const PART_SIZE = 10 * 1024 * 1024;

// Endpoint names of this road, as the tests name them for overrides.
const endpoints = ['entry_datas', 'multipart_initiate', 'multipart_complete', 'playlist_media'];

// The upload records that the legacy module's presigned-URL endpoint serves.
function uploadRecords(service) {
  return service.uploadRecords ?? new Map();
}

function state(service) {
  if (!service.presigned) {
    service.presigned = { multipart: new Map(), media: [], config: { bare_part_urls: false } };
  }
  return service.presigned;
}

// The endpoint name for a request (path below the API prefix), or null.
function route(method, path) {
  const parts = path.split('/').filter(Boolean);
  if (parts.length === 2 && parts[0] === 'uploads' && parts[1] === 'entry-datas') return 'entry_datas';
  if (parts.length === 2 && parts[0] === 'multipart-upload' && parts[1] === 'initiate') return 'multipart_initiate';
  if (parts.length === 3 && parts[0] === 'multipart-upload' && parts[2] === 'complete') return 'multipart_complete';
  if (parts.length === 3 && parts[0] === 'playlists' && parts[2] === 'media') return 'playlist_media';
  return null;
}

function invalid(loc, msg) {
  return { loc: ['body', loc], msg };
}

function safeName(fileName) {
  const cleaned = fileName.replace(/[^A-Za-z0-9._-]/g, '_').replace(/^\.+/, '_');
  return cleaned.slice(0, 120) || 'file';
}

function segment(req, index) {
  return decodeURIComponent(req.url.split('?')[0].split('/').filter(Boolean)[index]);
}

// Serves one request of this road; gives [status, answer].
async function handle(service, endpoint, req, bodyText) {
  if (req.method !== 'POST') throw new HttpError(405, 'Method Not Allowed');
  const body = service.parseJson(req, bodyText);
  switch (endpoint) {
    case 'entry_datas':
      return createEntries(service, req, body);
    case 'multipart_initiate':
      return initiate(service, body);
    case 'multipart_complete':
      // /api/v1/multipart-upload/{id}/complete
      return complete(service, segment(req, 3), body);
    case 'playlist_media':
      return createMedia(service, segment(req, 3), body);
    default:
      throw new Error(`no handler for ${endpoint}`);
  }
}

function createEntries(service, req, body) {
  const mediaType = new URL(req.url, 'http://media').searchParams.get('media_type');
  const errors = [];
  if (!mediaType) errors.push({ loc: ['query', 'media_type'], msg: 'field required' });
  const itemsOk =
    Array.isArray(body.items) &&
    body.items.length > 0 &&
    body.items.every(
      item =>
        item &&
        typeof item.file_name === 'string' &&
        item.file_name &&
        Number.isSafeInteger(item.width) &&
        Number.isSafeInteger(item.height) &&
        typeof item.fps === 'string',
    );
  if (!itemsOk) errors.push(invalid('items', 'a non-empty list of {file_name, width, height, fps: text}'));
  for (const name of ['project_id', 'playlist_id']) {
    if (typeof body[name] !== 'string') errors.push(invalid(name, 'field required: string'));
  }
  if (errors.length) throw new HttpError(422, errors);

  const items = body.items.map(item => {
    const uploadId = crypto.randomUUID();
    registerUpload(service, uploadId, {
      road: 'presigned',
      media_type: mediaType,
      file_name: item.file_name,
      width: item.width,
      height: item.height,
      fps: item.fps,
      project_id: body.project_id,
      playlist_id: body.playlist_id,
    });
    return { upload_id: uploadId, file_name: item.file_name };
  });
  return [201, { items }];
}

async function initiate(service, body) {
  const errors = [];
  if (typeof body.file_name !== 'string' || !body.file_name) errors.push(invalid('file_name', 'field required'));
  if (typeof body.content_type !== 'string' || !body.content_type) errors.push(invalid('content_type', 'field required'));
  if (!Number.isSafeInteger(body.file_size) || body.file_size < 1) errors.push(invalid('file_size', 'positive integer'));
  for (const name of ['project_id', 'playlist_id']) {
    if (typeof body[name] !== 'string') errors.push(invalid(name, 'field required: string'));
  }
  if (errors.length) throw new HttpError(422, errors);

  const id = crypto.randomUUID();
  const key = `multipart/${id}/${safeName(body.file_name)}`;
  const upload = {
    multipart_upload_id: id,
    file_key: key,
    file_name: body.file_name,
    content_type: body.content_type,
    file_size: body.file_size,
    project_id: body.project_id,
    playlist_id: body.playlist_id,
    storage_upload_id: await service.storage.createMultipart(key, body.content_type),
    part_count: Math.ceil(body.file_size / PART_SIZE),
    completed: false,
  };
  const urls = [];
  for (let n = 1; n <= upload.part_count; n++) {
    const url = await service.storage.presignPart(key, upload.storage_upload_id, n);
    urls.push(state(service).config.bare_part_urls ? url : { part_number: n, presigned_url: url });
  }
  state(service).multipart.set(id, upload);
  return [200, { multipart_upload_id: id, file_key: key, presigned_urls: urls }];
}

async function complete(service, id, body) {
  const upload = state(service).multipart.get(id);
  if (!upload) throw new HttpError(404, 'Multipart upload not found');
  if (upload.completed) throw new HttpError(409, 'Multipart upload already completed');
  const ok =
    Array.isArray(body.parts) &&
    body.parts.every(p => p && Number.isInteger(p.part_number) && typeof p.etag === 'string');
  if (!ok) throw new HttpError(422, [invalid('parts', 'a list of {part_number, etag}')]);
  try {
    const total = service.storage.checkParts(upload.file_key, upload.storage_upload_id, body.parts);
    if (total !== upload.file_size) {
      throw new HttpError(400, `The listed parts hold ${total} bytes, but ${upload.file_size} were announced`);
    }
    await service.storage.completeMultipart(upload.file_key, upload.storage_upload_id, body.parts);
  } catch (err) {
    if (err instanceof StorageError) throw new HttpError(400, `${err.code}: ${err.message}`);
    throw err;
  }
  upload.completed = true;
  return [200, { file_key: upload.file_key, status: 'completed' }];
}

// Where a key the client names is stored: a completed multipart key as it
// is, a single-upload key as the shared presigned-URL endpoint recorded it.
function storedKey(service, key) {
  for (const upload of state(service).multipart.values()) {
    if (upload.file_key === key) return upload.completed ? key : null;
  }
  for (const record of uploadRecords(service).values()) {
    const found = (record.keys ?? []).find(k => k.file_key === key);
    if (found) return found.s3_key;
  }
  return null;
}

async function createMedia(service, playlistId, body) {
  const errors = [];
  if (typeof body.name !== 'string' || !body.name) errors.push(invalid('name', 'field required'));
  if (typeof body.originalKey !== 'string') errors.push(invalid('originalKey', 'field required: string'));
  if (!(body.transcodedKey === null || typeof body.transcodedKey === 'string')) {
    errors.push(invalid('transcodedKey', 'field required: string or null'));
  }
  if (!Number.isSafeInteger(body.fileSize)) errors.push(invalid('fileSize', 'field required: integer'));
  if (body.status !== 'ready') errors.push(invalid('status', 'must be "ready"'));
  if (errors.length) throw new HttpError(422, errors);

  // Every key must name an object that really is in storage.
  const stored = {};
  for (const name of ['originalKey', 'transcodedKey', 'thumbnailKey']) {
    if (typeof body[name] !== 'string') continue;
    const key = storedKey(service, body[name]);
    if (!key || !(await service.storage.head(key))) throw new HttpError(400, `${name} names no stored object`);
    stored[name] = key;
  }
  const record = { id: crypto.randomUUID(), playlist_id: playlistId, ...body, stored_keys: stored };
  state(service).media.push(record);
  return [201, { id: record.id, playlist_id: playlistId, name: body.name, status: 'ready' }];
}

// Forgets everything this road recorded (the upload records go with the
// legacy module's reset).
function reset(service) {
  service.presigned = undefined;
}

// Control routes: GET /presigned/records, POST /presigned/config.
async function admin(service, method, path, body) {
  if (method === 'GET' && path === '/presigned/records') {
    const uploads = [...uploadRecords(service).values()].filter(r => r.road === 'presigned');
    return [200, { uploads, multipart: [...state(service).multipart.values()], media: state(service).media }];
  }
  if (method === 'POST' && path === '/presigned/config') {
    const config = state(service).config;
    for (const [name, value] of Object.entries(body ?? {})) {
      if (!(name in config)) throw new HttpError(400, `unknown setting ${name}`);
      if (typeof value !== 'boolean') throw new HttpError(400, `${name} must be a boolean`);
      config[name] = value;
    }
    return [200, { config }];
  }
  return null;
}

module.exports = { endpoints, route, handle, reset, admin };
