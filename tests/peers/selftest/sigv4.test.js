'use strict';
// The presigned-URL check must accept what the SDK signs and refuse every
// change a client could make to a signed request.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Storage } = require('../lib/storage');
const { verifyPresigned } = require('../lib/sigv4');

const HOST = '127.0.0.1:9999';

async function signed() {
  const storage = new Storage({ directory: '/nonexistent', bucket: 'bucket' });
  storage.setPublicEndpoint(`http://${HOST}`);
  const put = new URL(await storage.presignPut('media/a b(1)/clip+x.mp4', 'video/mp4'));
  const part = new URL(await storage.presignPart('media/k.mov', 'upload-1', 2));
  return { put: put.pathname + put.search, part: part.pathname + part.search, secrets: storage.secrets };
}

test('presigned URLs verify exactly as signed', async () => {
  const { put, part, secrets } = await signed();
  const putHeaders = { host: HOST, 'content-type': 'video/mp4' };
  const later = new Date(Date.now() + 2 * 3600 * 1000);
  const cases = [
    { name: 'single PUT as signed', method: 'PUT', rawUrl: put, headers: putHeaders, want: null },
    { name: 'part PUT as signed', method: 'PUT', rawUrl: part, headers: { host: HOST }, want: null },
    { name: 'unsigned extra header on a part', method: 'PUT', rawUrl: part, headers: { host: HOST, 'content-type': 'video/mp4' }, want: null },
    { name: 'other content type', method: 'PUT', rawUrl: put, headers: { ...putHeaders, 'content-type': 'application/octet-stream' }, want: 'SignatureDoesNotMatch' },
    { name: 'no content type', method: 'PUT', rawUrl: put, headers: { host: HOST }, want: 'SignatureDoesNotMatch' },
    { name: 'other host', method: 'PUT', rawUrl: put, headers: { ...putHeaders, host: '127.0.0.1:9998' }, want: 'SignatureDoesNotMatch' },
    { name: 'other method', method: 'GET', rawUrl: put, headers: putHeaders, want: 'SignatureDoesNotMatch' },
    { name: 'other part number', method: 'PUT', rawUrl: part.replace('partNumber=2', 'partNumber=3'), headers: { host: HOST }, want: 'SignatureDoesNotMatch' },
    { name: 'other key', method: 'PUT', rawUrl: put.replace('clip', 'clap'), headers: putHeaders, want: 'SignatureDoesNotMatch' },
    { name: 'expired', method: 'PUT', rawUrl: put, headers: putHeaders, now: later, want: 'AccessDenied' },
    { name: 'not presigned', method: 'PUT', rawUrl: '/bucket/media/k.mov', headers: { host: HOST }, want: 'AccessDenied' },
    { name: 'unknown access key', method: 'PUT', rawUrl: put, headers: putHeaders, secrets: new Map(), want: 'InvalidAccessKeyId' },
  ];
  for (const c of cases) {
    const got = verifyPresigned({ method: c.method, rawUrl: c.rawUrl, headers: c.headers, secrets: c.secrets ?? secrets, now: c.now });
    assert.equal(got ? got.code : null, c.want, c.name);
  }
});
