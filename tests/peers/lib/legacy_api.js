'use strict';
// The legacy road of the stand-in media service: media entries with two
// presigned URLs, transcoded URLs, upload record updates and confirmations.

// Endpoint names of this road, as the tests name them for overrides.
const endpoints = [];

// The endpoint name for a request (path below the API prefix), or null.
function route(method, path) {
  return null;
}

// Serves one request of this road; gives [status, answer].
async function handle(service, endpoint, req, bodyText) {
  throw new Error(`no handler for ${endpoint}`);
}

// Forgets everything this road recorded.
function reset(service) {}

module.exports = { endpoints, route, handle, reset };
