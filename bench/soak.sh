#!/usr/bin/env bash
# SOAK_JOBS (default 1000) short jobs through the service with four WebSocket
# clients; its memory, descriptors and children at the start, half way, the
# end and after DELETE /queue/completed. Exits non-zero when they grew.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
bash scripts/setup-test-peers.sh >/dev/null
"$BUILD_DIR/bench/soak_bench" "${SOAK_JOBS:-1000}"
