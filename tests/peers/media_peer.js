#!/usr/bin/env node
'use strict';
// Stand-in media service, object storage and fault-injecting storage proxy for
// the end-to-end tests. Prints one JSON line on standard output once every
// port listens, and exits, removing its temporary folder, on SIGTERM/SIGINT or
// when standard input closes (so it never outlives the test that started it).
//
//   node media_peer.js [--https] [--https-storage] [--dir PARENT] [--token T]
//                      [--threshold BYTES] [--no-stdin-watch] [--verbose]

const { startPeers } = require('./lib/peers');

function parseArgs(argv) {
  const options = { parentDir: process.env.MEDIA_PEER_DIR || undefined, watchStdin: true };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--https':
        options.https = true;
        break;
      case '--https-storage':
        options.httpsStorage = true;
        break;
      case '--dir':
        options.parentDir = value();
        break;
      case '--token':
        options.token = value();
        break;
      case '--threshold': {
        const text = value();
        if (!/^\d+$/.test(text)) throw new Error('--threshold needs a byte count');
        options.multipartThreshold = Number(text);
        break;
      }
      case '--no-stdin-watch':
        options.watchStdin = false;
        break;
      case '--verbose':
        options.verbose = true;
        break;
      default:
        throw new Error(`unknown argument ${arg}`);
    }
  }
  return options;
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stdout.write(JSON.stringify({ ready: false, error: err.message }) + '\n');
    process.exit(2);
  }

  let peers;
  try {
    peers = await startPeers(options);
  } catch (err) {
    process.stderr.write(`media peer failed to start: ${err.stack || err}\n`);
    process.stdout.write(JSON.stringify({ ready: false, error: err.message }) + '\n');
    process.exit(1);
  }

  let stopping = false;
  const stop = async reason => {
    if (stopping) return;
    stopping = true;
    if (options.verbose) process.stderr.write(`media peer stopping: ${reason}\n`);
    const force = setTimeout(() => process.exit(0), 5000);
    force.unref();
    await peers.close();
    process.exit(0);
  };
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => stop(signal));
  if (options.watchStdin) {
    process.stdin.on('end', () => stop('stdin closed'));
    process.stdin.on('error', () => stop('stdin error'));
    process.stdin.resume();
  }
  // The reader may be gone; that is no reason to crash mid-test.
  process.stdout.on('error', () => {});

  process.stdout.write(JSON.stringify({ ready: true, ...peers.info }) + '\n');
}

process.on('uncaughtException', err => {
  process.stderr.write(`media peer: uncaught ${err.stack || err}\n`);
});

main();
