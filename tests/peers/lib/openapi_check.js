'use strict';
// Holds the service to its own API document (GET /openapi.json). The
// document is fetched once per service and validated with a real OpenAPI
// validator; then every answer and WebSocket message a test receives is
// checked against the schema the document gives for it, with JSON Schema
// 2020-12 (the dialect of OpenAPI 3.1).

const SwaggerParser = require('@apidevtools/swagger-parser');
const Ajv2020 = require('ajv/dist/2020');

const DOCUMENT_ID = 'vexmoor-openapi.json';
// Members of the document outside its schemas: known to the schema compiler,
// so that strict mode still catches a misspelt keyword inside a schema.
const DOCUMENT_MEMBERS = ['openapi', 'info', 'servers', 'paths', 'components', 'jsonSchemaDialect'];
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

const loaded = new Map(); // base URL -> Promise<ApiDocument>

function pointer(...tokens) {
  return `${DOCUMENT_ID}#/${tokens.map(t => String(t).replaceAll('~', '~0').replaceAll('/', '~1')).join('/')}`;
}

function segments(path) {
  return path.split('/').filter(Boolean);
}

function matches(pattern, path) {
  const want = segments(pattern);
  const got = segments(path);
  return want.length === got.length && want.every((s, i) => /^\{.+\}$/.test(s) || s === got[i]);
}

class AnswerMismatch extends Error {}

class ApiDocument {
  constructor(document) {
    this.document = document;
    this.ajv = new Ajv2020({ strict: true, allErrors: true });
    for (const member of DOCUMENT_MEMBERS) this.ajv.addKeyword(member);
    this.ajv.addSchema(document, DOCUMENT_ID);
    this.validators = new Map();
  }

  // The path pattern that serves `path`, as the router matches it; null when none.
  pattern(path) {
    return Object.keys(this.document.paths).find(pattern => matches(pattern, path)) ?? null;
  }

  // Every operation as {method, pattern, operation}.
  operations() {
    const all = [];
    for (const [pattern, item] of Object.entries(this.document.paths))
      for (const method of METHODS) if (item[method]) all.push({ method: method.toUpperCase(), pattern, operation: item[method] });
    return all;
  }

  validate(ref, value, what) {
    if (!this.validators.has(ref)) {
      const validate = this.ajv.getSchema(ref);
      if (!validate) throw new AnswerMismatch(`${what}: the document has no schema at ${ref}`);
      this.validators.set(ref, validate);
    }
    const validate = this.validators.get(ref);
    if (!validate(value)) {
      const problems = this.ajv.errorsText(validate.errors, { separator: '\n  ' });
      throw new AnswerMismatch(`${what} does not match ${ref}:\n  ${problems}\n${JSON.stringify(value, null, 1)}`);
    }
  }

  // Throws unless `body` (text) is an answer the document gives for
  // `method` `path` with `status`. Answers of the server itself (unknown
  // paths and methods, refused hosts and origins) are held to its error shape.
  checkAnswer({ method, path, status, contentType = '', body }) {
    const what = `${method} ${path} answered ${status}`;
    const pattern = this.pattern(path);
    const item = pattern && this.document.paths[pattern][method.toLowerCase()];
    if (!item) {
      const expected = pattern ? 405 : 404;
      // A CORS preflight is answered by the CORS layer on every path, as text.
      if (method === 'OPTIONS' && contentType.startsWith('text/plain')) return;
      if (status !== expected && status !== 403) throw new AnswerMismatch(`${what}; the document lists no such operation`);
      return this.validate(pointer('components', 'schemas', 'Error'), JSON.parse(body), what);
    }
    const response = item.responses[String(status)];
    if (!response) throw new AnswerMismatch(`${what}; the document gives ${Object.keys(item.responses).join(', ')}`);
    if (!response.content) return;
    if (!contentType.startsWith('application/json')) throw new AnswerMismatch(`${what} as ${contentType}, not JSON`);
    this.validate(pointer('paths', pattern, method.toLowerCase(), 'responses', status, 'content', 'application/json', 'schema'),
      JSON.parse(body), what);
  }

  // Throws unless `message` is a WebSocket message the document describes
  // for that direction: 'client' (sent to the service) or 'server'.
  checkMessage(direction, message) {
    const name = direction === 'client' ? 'ClientMessage' : 'ServerMessage';
    this.validate(pointer('components', 'schemas', name), message, `${direction} message ${JSON.stringify(message).slice(0, 200)}`);
  }

  // The schema of an operation's JSON request body, references resolved one level.
  requestSchema(method, pattern) {
    const body = this.document.paths[pattern][method.toLowerCase()].requestBody;
    const schema = body?.content?.['application/json']?.schema;
    return schema && this.resolve(schema);
  }

  resolve(schema) {
    if (!schema.$ref) return schema;
    return schema.$ref.slice(2).split('/').reduce((node, token) => node[token.replaceAll('~1', '/').replaceAll('~0', '~')], this.document);
  }
}

// The document of the service at `baseUrl` ("http://127.0.0.1:PORT"),
// fetched and validated once.
function loadApi(baseUrl) {
  if (!loaded.has(baseUrl)) {
    loaded.set(baseUrl, (async () => {
      const answer = await fetch(`${baseUrl}/openapi.json`);
      if (answer.status !== 200) throw new Error(`GET /openapi.json answered ${answer.status}`);
      const document = await answer.json();
      // The validator dereferences what it is given: keep the original.
      await SwaggerParser.validate(structuredClone(document));
      const api = new ApiDocument(document);
      api.checkAnswer({ method: 'GET', path: '/openapi.json', status: 200, contentType: 'application/json', body: JSON.stringify(document) });
      return api;
    })());
  }
  return loaded.get(baseUrl);
}

module.exports = { loadApi, ApiDocument, AnswerMismatch };
