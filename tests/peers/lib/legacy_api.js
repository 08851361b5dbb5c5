'use strict';
// The legacy road of the stand-in media service: media entries with two
// presigned URLs, transcoded URLs, upload record updates and confirmations.
//
// Upload records live on `service.uploadRecords` (a Map upload_id -> record,
// made on first use). The presigned-URL endpoint
// (POST /uploads/generate-presigned-url/{upload_id}) belongs to this module but
// serves the presigned road too: that road makes its records through its own
// entry endpoint and adds them with `registerUpload(service, uploadId, record)`,
// after which this endpoint hands out URLs for them. Each URL is for the
// storage key "uploads/{upload_id}/{file_key}" (path segments made safe for
// storage), signed with the requested `file_type`, so the PUT must carry
// exactly that Content-Type; every key handed out is listed in the record's
// `keys`, so the tests can compare the stored objects with their files.

const crypto = require('node:crypto');
const { HttpError } = require('./http_util');

// Endpoint names of this road, as the tests name them for overrides.
const endpoints = ['media_create', 'confirm_upload', 'update_upload', 'generate_presigned_url'];

// The service keeps pictures as what they are and serves everything else as
// MP4 video, so it signs the media file's URL for that type.
const IMAGE_TYPES = {
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.bmp': 'image/bmp',
  '.tiff': 'image/tiff',
  '.svg': 'image/svg+xml',
};

function mediaType(filename) {
  const dot = filename.lastIndexOf('.');
  return (dot > 0 && IMAGE_TYPES[filename.slice(dot).toLowerCase()]) || 'video/mp4';
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const RECORD_FIELDS = ['transcoded_url', 'file_status', 'transcoded_format', 'transcoded_resolution', 'codec'];

function records(service) {
  if (!service.uploadRecords) service.uploadRecords = new Map();
  return service.uploadRecords;
}

// Adds an upload record made elsewhere; gives the stored record. `record` may
// carry anything; `upload_id` and `keys` are filled in.
function registerUpload(service, uploadId, record = {}) {
  const stored = { ...record, upload_id: uploadId, keys: [...(record.keys ?? [])] };
  records(service).set(uploadId, stored);
  return stored;
}

// One path segment that storage can hold as a file name.
function safeSegment(segment) {
  const cleaned = segment.replace(/[^A-Za-z0-9._-]/g, '_').replace(/^\.+/, '_');
  return cleaned.slice(0, 120) || 'file';
}

// A key the client already wrote under its upload ("uploads/{id}/name", as
// the presigned road does) is kept as it is, not prefixed a second time.
function keyFor(uploadId, fileKey) {
  const prefix = ['uploads', safeSegment(uploadId)];
  let segments = fileKey.split('/').filter(Boolean).map(safeSegment);
  if (segments[0] === prefix[0] && segments[1] === prefix[1]) segments = segments.slice(2);
  return [...prefix, ...segments].join('/');
}

// The endpoint name for a request (path below the API prefix), or null.
// `PATCH /uploads/{id}` is claimed for PATCH only: other methods on
// `/uploads/...` may belong to the presigned road.
function route(method, path) {
  const parts = path.split('/').filter(Boolean);
  if (parts.length === 2 && parts[0] === 'media' && parts[1] === 'create') return 'media_create';
  if (parts.length === 3 && parts[0] === 'uploads' && parts[1] === 'confirm-upload') return 'confirm_upload';
  if (parts.length === 3 && parts[0] === 'uploads' && parts[1] === 'generate-presigned-url') {
    return 'generate_presigned_url';
  }
  if (parts.length === 2 && parts[0] === 'uploads' && method === 'PATCH') return 'update_upload';
  return null;
}

function invalid(loc, msg) {
  return { loc: ['body', loc], msg };
}

function uploadIdOf(req) {
  const parts = req.url.split('?')[0].split('/').filter(Boolean);
  return decodeURIComponent(parts[parts.length - 1]);
}

function recordOf(service, req) {
  const record = records(service).get(uploadIdOf(req));
  if (!record) throw new HttpError(404, 'Upload not found');
  return record;
}

// Serves one request of this road; gives [status, answer].
async function handle(service, endpoint, req, bodyText) {
  const expected = endpoint === 'update_upload' ? 'PATCH' : 'POST';
  if (req.method !== expected) throw new HttpError(405, 'Method Not Allowed');
  switch (endpoint) {
    case 'media_create':
      return createEntry(service, service.parseJson(req, bodyText));
    case 'generate_presigned_url':
      return presignedUrl(service, recordOf(service, req), service.parseJson(req, bodyText));
    case 'update_upload':
      return updateRecord(recordOf(service, req), service.parseJson(req, bodyText));
    case 'confirm_upload':
      return confirm(service, recordOf(service, req));
    default:
      throw new Error(`no handler for ${endpoint}`);
  }
}

async function createEntry(service, body) {
  const errors = [];
  if (typeof body.filename !== 'string' || !body.filename) errors.push(invalid('filename', 'field required: non-empty string'));
  if (typeof body.projectid !== 'string') errors.push(invalid('projectid', 'field required: string'));
  for (const name of ['width', 'height', 'fps', 'size']) {
    if (!Number.isSafeInteger(body[name]) || body[name] < 0) {
      errors.push(invalid(name, 'field required: non-negative integer'));
    }
  }
  if ('playlistid' in body && !(typeof body.playlistid === 'string' && UUID.test(body.playlistid))) {
    errors.push(invalid('playlistid', 'must be a UUID'));
  }
  if (errors.length) throw new HttpError(422, errors);

  const uploadId = crypto.randomUUID();
  const record = registerUpload(service, uploadId, {
    mediaid: crypto.randomUUID(),
    project_id: body.projectid,
    playlist_id: body.playlistid ?? null,
    filename: body.filename,
    width: body.width,
    height: body.height,
    fps: body.fps,
    size: body.size,
    media_key: keyFor(uploadId, body.filename),
    media_type: mediaType(body.filename),
    thumbnail_key: keyFor(uploadId, 'thumbnail.webp'),
    transcoded_url: null,
    file_status: 'pending',
    transcoded_format: null,
    transcoded_resolution: null,
    codec: null,
    updates: 0,
    confirmed: false,
  });
  return [
    201,
    {
      mediaid: record.mediaid,
      upload_id: uploadId,
      upload_url: await service.storage.presignPut(record.media_key, record.media_type),
      thumbnail_url: await service.storage.presignPut(record.thumbnail_key, 'image/webp'),
      file_key: record.media_key,
      thumbnail_key: record.thumbnail_key,
      expires_in: 3600,
    },
  ];
}

async function presignedUrl(service, record, body) {
  const errors = [];
  if (typeof body.file_key !== 'string' || !body.file_key.split('/').some(Boolean)) {
    errors.push(invalid('file_key', 'field required: non-empty string'));
  }
  if (typeof body.file_type !== 'string' || !body.file_type) errors.push(invalid('file_type', 'field required: non-empty string'));
  if (errors.length) throw new HttpError(422, errors);
  const key = keyFor(record.upload_id, body.file_key);
  record.keys.push({ file_key: body.file_key, s3_key: key, file_type: body.file_type });
  return [200, { presigned_url: await service.storage.presignPut(key, body.file_type), file_key: key, expires_in: 3600 }];
}

function updateRecord(record, body) {
  const errors = [];
  const unknown = Object.keys(body).filter(name => !RECORD_FIELDS.includes(name));
  if (unknown.length) errors.push(invalid(unknown[0], 'unknown field'));
  for (const name of RECORD_FIELDS) {
    if (name in body && typeof body[name] !== 'string') errors.push(invalid(name, 'must be a string'));
  }
  if (Object.keys(body).length === 0) errors.push(invalid('', 'no field to update'));
  if (errors.length) throw new HttpError(422, errors);
  Object.assign(record, body);
  record.updates += 1;
  return [200, { ...record }];
}

// Confirms only what really reached storage: the media file, whole.
async function confirm(service, record) {
  if (record.confirmed) throw new HttpError(409, 'Upload already confirmed');
  if (record.media_key) {
    const stored = await service.storage.head(record.media_key);
    if (!stored) throw new HttpError(400, 'Uploaded object not found in storage');
    if (record.size !== undefined && stored.size !== record.size) {
      throw new HttpError(400, `Stored object has ${stored.size} bytes, but ${record.size} were announced`);
    }
  }
  record.confirmed = true;
  return [200, { upload_id: record.upload_id, mediaid: record.mediaid ?? null, status: 'CONFIRMED' }];
}

// Forgets everything this road recorded.
function reset(service) {
  records(service).clear();
}

// Control routes: GET /legacy/records, GET /legacy/records/{upload_id},
// GET /legacy/requests/{endpoint} (the service's request log for one
// endpoint of this road).
async function admin(service, method, path, body) {
  if (method !== 'GET') return null;
  if (path === '/legacy/records') return [200, { records: [...records(service).values()] }];
  if (path.startsWith('/legacy/records/')) {
    const record = records(service).get(decodeURIComponent(path.slice('/legacy/records/'.length)));
    if (!record) throw new HttpError(404, 'no such upload record');
    return [200, record];
  }
  if (path.startsWith('/legacy/requests/')) {
    const endpoint = path.slice('/legacy/requests/'.length);
    if (!endpoints.includes(endpoint)) throw new HttpError(404, `no endpoint ${endpoint}`);
    const requests = service.log.filter(entry => {
      const below = entry.path.split('?')[0].replace(/^\/api\/v1/, '');
      return route(entry.method, below) === endpoint;
    });
    return [200, { requests }];
  }
  return null;
}

module.exports = { endpoints, route, handle, reset, admin, registerUpload };
