'use strict';
// Object storage: the S3 emulator on a loopback port, plus what it leaves out
// and the client must not get away with: it records the ETag of every part
// that reached it and completes a multipart upload only with matching ETags,
// as real storage does.

// Pinned SDK releases keep working on Node 20; the notice would only clutter
// the test output.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED = 'true';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const S3rver = require('s3rver');
const {
  S3Client,
  PutObjectCommand,
  CreateMultipartUploadCommand,
  UploadPartCommand,
  CompleteMultipartUploadCommand,
  AbortMultipartUploadCommand,
  HeadObjectCommand,
  GetObjectCommand,
} = require('@aws-sdk/client-s3');
const { getSignedUrl } = require('@aws-sdk/s3-request-presigner');

const ACCESS_KEY = 'S3RVER'; // the emulator's built-in account
const SECRET_KEY = 'S3RVER';
const REGION = 'us-east-1';
const URL_LIFETIME_SECONDS = 3600;
// The SigV4 URL behind a URL of another style outlives it: the wrapper's own
// expiry is what the client meets.
const WRAPPED_LIFETIME_SECONDS = 7 * 24 * 3600;
const URL_STYLES = new Set(['sigv4', 'sigv2', 'opaque']);
const MIN_PART_SIZE = 5 * 1024 * 1024; // every part but the last

const NO_SUCH_UPLOAD =
  'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.';

class StorageError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function makeClient(endpoint) {
  return new S3Client({
    region: REGION,
    endpoint,
    forcePathStyle: true,
    credentials: { accessKeyId: ACCESS_KEY, secretAccessKey: SECRET_KEY },
    // Otherwise the SDK puts a checksum of an empty body into presigned URLs.
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
  });
}

function stripQuotes(etag) {
  return String(etag ?? '').replace(/"/g, '');
}

class Storage {
  constructor({ directory, bucket }) {
    this.directory = directory;
    this.bucket = bucket;
    this.secrets = new Map([[ACCESS_KEY, SECRET_KEY]]);
    // uploadId -> {key, parts: Map(partNumber -> {etag, size, stored})}
    this.uploads = new Map();
    // URLs handed out in another style than SigV4: id -> {target, expires, expired}
    this.wrapped = new Map();
    this.server = null;
    this.url = null;
    this.client = null;
    this.presigner = null;
  }

  async start() {
    this.server = new S3rver({
      address: '127.0.0.1',
      port: 0,
      silent: true,
      directory: this.directory,
      vhostBuckets: false,
      configureBuckets: [{ name: this.bucket }],
    });
    const { port } = await this.server.run();
    // Large uploads through a slow client must not hit the default five minutes.
    this.server.httpServer.requestTimeout = 0;
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
    this.client = makeClient(this.url);
  }

  // URLs handed to clients are signed for the host they will connect to.
  setPublicEndpoint(url) {
    this.presigner = makeClient(url);
  }

  // style: "sigv4" (the SDK's own URL), "sigv2" (AWSAccessKeyId, Expires in
  // Unix seconds, Signature) or "opaque" (a token whose expiry only storage
  // knows). lifetime: seconds.
  async presignPut(key, contentType, { style = 'sigv4', lifetime = URL_LIFETIME_SECONDS } = {}) {
    const command = new PutObjectCommand({ Bucket: this.bucket, Key: key, ContentType: contentType });
    // The announced type is part of the signature: a PUT with another type is refused.
    const url = await getSignedUrl(this.presigner, command, {
      expiresIn: style === 'sigv4' ? lifetime : WRAPPED_LIFETIME_SECONDS,
      signableHeaders: new Set(['content-type']),
    });
    return this.styled(url, style, lifetime);
  }

  // A SigV4 URL in another style: the proxy turns it back before storage sees it.
  styled(url, style, lifetime) {
    if (!URL_STYLES.has(style)) throw new Error(`unknown URL style ${style}`);
    if (style === 'sigv4') return url;
    const parsed = new URL(url);
    const id = crypto.randomBytes(16).toString('hex');
    const expires = Math.floor(Date.now() / 1000) + lifetime;
    this.wrapped.set(id, { target: parsed.pathname + parsed.search, expires, expired: false });
    const kept = new URLSearchParams();
    for (const name of ['partNumber', 'uploadId']) {
      if (parsed.searchParams.has(name)) kept.set(name, parsed.searchParams.get(name));
    }
    if (style === 'sigv2') {
      kept.set('AWSAccessKeyId', ACCESS_KEY);
      kept.set('Expires', String(expires));
      kept.set('Signature', Buffer.from(id, 'hex').toString('base64'));
    } else {
      kept.set('X-Peer-Token', id);
    }
    return `${parsed.origin}${parsed.pathname}?${kept.toString()}`;
  }

  // Every URL handed out in another style than SigV4 is refused from now on.
  expireWrapped() {
    for (const entry of this.wrapped.values()) entry.expired = true;
    return this.wrapped.size;
  }

  // {url} (the SigV4 request behind a wrapped URL), {refusal} for a wrapped
  // URL storage does not take, or {} for any other URL.
  unwrapUrl(rawUrl) {
    const q = rawUrl.indexOf('?');
    if (q < 0) return {};
    const query = new URLSearchParams(rawUrl.slice(q + 1));
    if (query.has('X-Amz-Algorithm')) return {};
    let id = query.get('X-Peer-Token');
    if (id === null && query.has('Signature')) id = Buffer.from(query.get('Signature'), 'base64').toString('hex');
    if (id === null) return {};
    const entry = this.wrapped.get(id);
    if (!entry) return { refusal: { status: 403, code: 'SignatureDoesNotMatch', message: 'The request signature we calculated does not match the signature you provided.' } };
    const expires = query.has('Expires') ? Number(query.get('Expires')) : entry.expires;
    if (entry.expired || Date.now() / 1000 > expires) {
      return { refusal: { status: 403, code: 'AccessDenied', message: 'Request has expired' } };
    }
    return { url: entry.target };
  }

  async createMultipart(key, contentType) {
    const out = await this.client.send(
      new CreateMultipartUploadCommand({ Bucket: this.bucket, Key: key, ContentType: contentType }),
    );
    this.uploads.set(out.UploadId, { key, parts: new Map() });
    return out.UploadId;
  }

  // Part URLs carry no content type.
  async presignPart(key, uploadId, partNumber, { style = 'sigv4', lifetime = URL_LIFETIME_SECONDS } = {}) {
    const command = new UploadPartCommand({ Bucket: this.bucket, Key: key, UploadId: uploadId, PartNumber: partNumber });
    const url = await getSignedUrl(this.presigner, command, {
      expiresIn: style === 'sigv4' ? lifetime : WRAPPED_LIFETIME_SECONDS,
    });
    return this.styled(url, style, lifetime);
  }

  // What a bucket lifecycle rule does to an unfinished multipart upload: it
  // is gone, its parts with it. All open uploads when `uploadId` is absent.
  async abortMultipart(uploadId) {
    const ids = uploadId === undefined ? [...this.uploads.keys()] : [uploadId];
    const aborted = [];
    for (const id of ids) {
      const upload = this.uploads.get(id);
      if (!upload) continue;
      this.uploads.delete(id);
      aborted.push(id);
      await this.client
        .send(new AbortMultipartUploadCommand({ Bucket: this.bucket, Key: upload.key, UploadId: id }))
        .catch(() => {});
    }
    return aborted;
  }

  isOpenUpload(uploadId) {
    return this.uploads.has(uploadId);
  }

  // Called for every part the emulator accepted; a later upload of the same
  // part number replaces the earlier one, as in S3.
  // `etag` is what the client was answered; `storedEtag` the emulator's own
  // when they differ (an encrypting bucket).
  notePart(uploadId, partNumber, etag, size, storedEtag = etag) {
    const upload = this.uploads.get(uploadId);
    if (upload) upload.parts.set(partNumber, { etag: stripQuotes(etag), size, stored: stripQuotes(storedEtag) });
  }

  // Refuses a part list as S3 would (unknown upload, order, ETags, part
  // sizes); gives the number of bytes the listed parts hold.
  // parts: [{part_number, etag}] as the client reported them.
  checkParts(key, uploadId, parts) {
    const upload = this.uploads.get(uploadId);
    if (!upload || upload.key !== key) {
      throw new StorageError('NoSuchUpload', NO_SUCH_UPLOAD);
    }
    if (!Array.isArray(parts) || parts.length === 0) {
      throw new StorageError(
        'MalformedXML',
        'The XML you provided was not well-formed or did not validate against our published schema.',
      );
    }
    for (let i = 1; i < parts.length; i++) {
      if (parts[i].part_number <= parts[i - 1].part_number) {
        throw new StorageError(
          'InvalidPartOrder',
          'The list of parts was not in ascending order. Parts must be ordered by part number.',
        );
      }
    }
    for (const part of parts) {
      const stored = upload.parts.get(part.part_number);
      if (!stored || stored.etag !== stripQuotes(part.etag)) {
        throw new StorageError(
          'InvalidPart',
          'One or more of the specified parts could not be found.  The part may not have been uploaded, ' +
            "or the specified entity tag may not match the part's entity tag.",
        );
      }
    }
    let total = 0;
    parts.forEach((part, i) => {
      const { size } = upload.parts.get(part.part_number);
      if (i < parts.length - 1 && size < MIN_PART_SIZE) {
        throw new StorageError('EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed object size.');
      }
      total += size;
    });
    return total;
  }

  async completeMultipart(key, uploadId, parts) {
    this.checkParts(key, uploadId, parts);
    const upload = this.uploads.get(uploadId);
    // The emulator knows its own ETags only.
    const storedEtag = part => upload.parts.get(part.part_number).stored;
    const out = await this.client.send(
      new CompleteMultipartUploadCommand({
        Bucket: this.bucket,
        Key: key,
        UploadId: uploadId,
        MultipartUpload: { Parts: parts.map(p => ({ PartNumber: p.part_number, ETag: `"${storedEtag(p)}"` })) },
      }),
    );
    this.uploads.delete(uploadId);
    return { etag: stripQuotes(out.ETag) };
  }

  // {size, etag, content_type} of a stored object, or null.
  async head(key) {
    try {
      const out = await this.client.send(new HeadObjectCommand({ Bucket: this.bucket, Key: key }));
      return { size: out.ContentLength, etag: stripQuotes(out.ETag), content_type: out.ContentType ?? null };
    } catch (err) {
      if (err.name === 'NotFound' || err.name === 'NoSuchKey' || err.$metadata?.httpStatusCode === 404) return null;
      throw err;
    }
  }

  // {size, sha256} of a stored object, streamed; null when it does not exist.
  async digest(key) {
    let out;
    try {
      out = await this.client.send(new GetObjectCommand({ Bucket: this.bucket, Key: key }));
    } catch (err) {
      if (err.name === 'NoSuchKey' || err.$metadata?.httpStatusCode === 404) return null;
      throw err;
    }
    return hashStream(out.Body);
  }

  async close() {
    if (this.client) this.client.destroy();
    if (this.presigner) this.presigner.destroy();
    if (this.server && this.server.httpServer) {
      const closing = this.server.close().catch(() => {});
      this.server.httpServer.closeAllConnections();
      await closing;
    }
  }
}

function hashStream(stream) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    let size = 0;
    stream.on('data', chunk => {
      size += chunk.length;
      hash.update(chunk);
    });
    stream.on('end', () => resolve({ size, sha256: hash.digest('hex') }));
    stream.on('error', reject);
  });
}

// {size, sha256} of a local file, or null when it cannot be read.
async function digestFile(file) {
  try {
    return await hashStream(fs.createReadStream(path.resolve(file)));
  } catch {
    return null;
  }
}

module.exports = { Storage, StorageError, digestFile, NO_SUCH_UPLOAD, URL_STYLES };
