#!/usr/bin/env bash
# transcode_file against FFmpeg run directly, GET / latency during a
# transcode with /health detections, and the cost of one /health call.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
"$BUILD_DIR/bench/transcode_bench" "${TRANSCODE_RUNS:-3}"
