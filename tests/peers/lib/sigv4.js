'use strict';
// Checks presigned (query-string) AWS Signature Version 4 URLs the way object
// storage does. The S3 emulator accepts any V4 signature, so without this a
// client that sends a header its URL was not signed for would pass unnoticed.

const crypto = require('node:crypto');

const MAX_EXPIRES_SECONDS = 7 * 24 * 3600;

function rfc3986(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function decode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// Query pairs in order, decoded; '+' stays a plus sign as in S3.
function parseQuery(raw) {
  if (!raw) return [];
  return raw
    .split('&')
    .filter(Boolean)
    .map(pair => {
      const eq = pair.indexOf('=');
      const name = eq < 0 ? pair : pair.slice(0, eq);
      const value = eq < 0 ? '' : pair.slice(eq + 1);
      return [decode(name), decode(value)];
    });
}

function canonicalUri(rawPath) {
  return rawPath
    .split('/')
    .map(segment => rfc3986(decode(segment) ?? segment))
    .join('/');
}

function hmac(key, text) {
  return crypto.createHmac('sha256', key).update(text, 'utf8').digest();
}

function sha256Hex(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

// "20261215T092908Z" -> Date
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

function failure(status, code, message) {
  return { status, code, message };
}

// Returns null when `rawUrl` (path and query as received) carries a valid
// presigned signature for this method and these headers, else
// {status, code, message} as S3 would answer. `secrets` maps access key ids to
// secret keys.
function verifyPresigned({ method, rawUrl, headers, secrets, now = new Date() }) {
  const q = rawUrl.indexOf('?');
  const rawPath = q < 0 ? rawUrl : rawUrl.slice(0, q);
  const pairs = parseQuery(q < 0 ? '' : rawUrl.slice(q + 1));
  if (pairs.some(([name, value]) => name === null || value === null)) {
    return failure(400, 'InvalidArgument', 'The query string is not correctly encoded.');
  }
  const params = new Map(pairs);
  if (!params.has('X-Amz-Algorithm')) {
    return failure(403, 'AccessDenied', 'Access Denied');
  }
  if (params.get('X-Amz-Algorithm') !== 'AWS4-HMAC-SHA256') {
    return failure(400, 'AuthorizationQueryParametersError', 'X-Amz-Algorithm only supports "AWS4-HMAC-SHA256"');
  }
  for (const name of ['X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires', 'X-Amz-SignedHeaders', 'X-Amz-Signature']) {
    if (!params.has(name)) {
      return failure(
        400,
        'AuthorizationQueryParametersError',
        'Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, ' +
          'X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.',
      );
    }
  }

  const [accessKey, date, region, service, terminator, ...extra] = params.get('X-Amz-Credential').split('/');
  if (!accessKey || !date || !region || !service || terminator !== 'aws4_request' || extra.length) {
    return failure(400, 'AuthorizationQueryParametersError', 'Error parsing the X-Amz-Credential parameter.');
  }
  const secret = secrets.get(accessKey);
  if (secret === undefined) {
    return failure(403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
  }

  const signedAt = parseAmzDate(params.get('X-Amz-Date'));
  const expires = Number(params.get('X-Amz-Expires'));
  if (!signedAt || !Number.isInteger(expires) || expires < 1 || expires > MAX_EXPIRES_SECONDS) {
    return failure(400, 'AuthorizationQueryParametersError', 'X-Amz-Date or X-Amz-Expires is malformed.');
  }
  if (now.getTime() > signedAt.getTime() + expires * 1000) {
    return failure(403, 'AccessDenied', 'Request has expired');
  }

  const signedHeaders = params.get('X-Amz-SignedHeaders').split(';');
  if (!signedHeaders.includes('host')) {
    return failure(400, 'AuthorizationQueryParametersError', 'Host must be a signed header.');
  }
  const canonicalHeaders = signedHeaders
    .map(name => {
      const value = headers[name];
      const text = Array.isArray(value) ? value.join(',') : value ?? '';
      return `${name}:${String(text).trim().replace(/\s+/g, ' ')}\n`;
    })
    .join('');

  const canonicalQuery = pairs
    .filter(([name]) => name !== 'X-Amz-Signature')
    .map(([name, value]) => [rfc3986(name), rfc3986(value)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([name, value]) => `${name}=${value}`)
    .join('&');

  const canonicalRequest = [
    method,
    canonicalUri(rawPath),
    canonicalQuery,
    canonicalHeaders,
    signedHeaders.join(';'),
    params.get('X-Amz-Content-Sha256') || 'UNSIGNED-PAYLOAD',
  ].join('\n');

  const scope = `${date}/${region}/${service}/aws4_request`;
  const stringToSign = ['AWS4-HMAC-SHA256', params.get('X-Amz-Date'), scope, sha256Hex(canonicalRequest)].join('\n');
  const key = hmac(hmac(hmac(hmac('AWS4' + secret, date), region), service), 'aws4_request');
  const expected = hmac(key, stringToSign).toString('hex');
  const provided = params.get('X-Amz-Signature');
  if (
    provided.length !== expected.length ||
    !crypto.timingSafeEqual(Buffer.from(provided), Buffer.from(expected))
  ) {
    return failure(
      403,
      'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. ' +
        'Check your key and signing method.',
    );
  }
  return null;
}

module.exports = { verifyPresigned };
