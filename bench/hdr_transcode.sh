#!/usr/bin/env bash
# The HDR-to-SDR conversion's share of a 30-second 1080p HLG transcode, and
# transcode_file against the same FFmpeg command run directly.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
"$BUILD_DIR/bench/hdr_transcode_bench" "${HDR_RUNS:-3}"
