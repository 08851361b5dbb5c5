#!/usr/bin/env bash
# A 240-frame 1080p PNG sequence through the image-sequence road against the
# same FFmpeg command run directly (SEQUENCE_RUNS runs, default 3).
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
"$BUILD_DIR/bench/sequence_transcode_bench" "${SEQUENCE_RUNS:-3}"
