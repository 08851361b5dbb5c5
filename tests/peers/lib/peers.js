'use strict';
// Starts storage, the fault proxy in front of it, the media service and the
// control port, all on free loopback ports, in one temporary folder.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Storage } = require('./storage');
const { FaultProxy } = require('./proxy');
const { MediaService } = require('./media_service');
const { AdminApi } = require('./admin');
const { makeTestPki } = require('./tls');

const BUCKET = 'vexmoor-media';

// options: parentDir, https (media service), httpsStorage (the proxy),
// token, multipartThreshold, verbose. Resolves with {info, close()}.
async function startPeers(options = {}) {
  const parent = options.parentDir || os.tmpdir();
  const root = await fs.promises.mkdtemp(path.join(parent, 'media-peer-'));
  const running = [];
  const close = async () => {
    for (const part of running.reverse()) await part.close().catch(() => {});
    running.length = 0;
    await fs.promises.rm(root, { recursive: true, force: true });
  };
  try {
    const pki = options.https || options.httpsStorage ? makeTestPki(path.join(root, 'pki')) : null;

    const storage = new Storage({ directory: path.join(root, 'storage'), bucket: BUCKET });
    running.push(storage);
    await storage.start();

    const proxy = new FaultProxy({ storage, tls: options.httpsStorage ? pki : null });
    running.push(proxy);
    await proxy.start();
    storage.setPublicEndpoint(proxy.url);

    const settings = {};
    if (options.token !== undefined) settings.token = options.token;
    if (options.multipartThreshold !== undefined) settings.multipart_threshold = options.multipartThreshold;
    const media = new MediaService({ storage, tls: options.https ? pki : null, settings });
    running.push(media);
    await media.start();

    proxy.verbose = media.verbose = Boolean(options.verbose);
    proxy.config = () => media.config;

    const info = {
      pid: process.pid,
      api_url: media.url,
      api_port: media.port,
      proxy_url: proxy.url,
      proxy_port: proxy.port,
      storage_url: storage.url,
      bucket: BUCKET,
      token: media.config.token,
      multipart_threshold: media.config.multipart_threshold,
      part_size: 10 * 1024 * 1024,
      https: Boolean(options.https),
      https_storage: Boolean(options.httpsStorage),
      ca_file: pki ? pki.caFile : null,
      other_ca_file: pki ? pki.otherCaFile : null,
      temp_dir: root,
    };
    const admin = new AdminApi({ media, proxy, storage, info });
    running.push(admin);
    await admin.start();
    info.admin_url = admin.url;
    info.admin_port = admin.port;

    return { info, storage, proxy, media, admin, close };
  } catch (err) {
    await close();
    throw err;
  }
}

module.exports = { startPeers, BUCKET };
