#!/usr/bin/env bash
# Installs the Node.js packages of the test peers (tests/peers: stand-in media
# service, S3 emulator, fault proxy) from the lock file. Idempotent: npm ci
# runs only when node_modules is missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/../tests/peers"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "setup-test-peers: '$tool' not found; the end-to-end tests need Node.js 20 or later with npm" >&2
    exit 1
  fi
done
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
  echo "setup-test-peers: Node.js $(node --version) is too old; the AWS SDK in tests/peers needs 20 or later" >&2
  exit 1
fi

# npm ci writes node_modules/.package-lock.json; an older one means the lock
# file changed since the last install.
stamp=node_modules/.package-lock.json
if [[ -f "$stamp" && ! package-lock.json -nt "$stamp" && ! package.json -nt "$stamp" ]]; then
  exit 0
fi
echo "setup-test-peers: installing Node.js packages in tests/peers"
npm ci --no-audit --no-fund --loglevel=error
touch "$stamp"
