'use strict';
// Throwaway certificate authorities for the HTTPS mode: one that signed the
// servers' certificate, and an unrelated one a client can be pointed at to
// show that a server signed by another authority is refused.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function openssl(args, cwd) {
  try {
    execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    const detail = err.stderr ? err.stderr.toString() : err.message;
    throw new Error(`openssl ${args[0]} failed: ${detail}`);
  }
}

const EC_KEY = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];

function makeCa(dir, name, subject) {
  openssl(
    [
      'req', '-x509', ...EC_KEY, '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '3',
      '-subj', subject,
      '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    ],
    dir,
  );
  return path.join(dir, `${name}.pem`);
}

// Writes the authorities and a server certificate for 127.0.0.1 and localhost
// into `dir`; returns their paths and the server's key and certificate.
function makeTestPki(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const caFile = makeCa(dir, 'ca', '/CN=Vexmoor Test CA');
  const otherCaFile = makeCa(dir, 'other-ca', '/CN=Unrelated Test CA');
  fs.writeFileSync(
    path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\n' +
      'basicConstraints=CA:FALSE\n' +
      'keyUsage=critical,digitalSignature,keyEncipherment\n' +
      'extendedKeyUsage=serverAuth\n',
  );
  openssl(['req', '-new', ...EC_KEY, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
  openssl(
    [
      'x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext',
    ],
    dir,
  );
  return {
    caFile,
    otherCaFile,
    certFile: path.join(dir, 'server.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

module.exports = { makeTestPki };
