#!/usr/bin/env bash
# 48 1080p EXR frames through the image-sequence road with an ACES config
# (the bake included) against the same FFmpeg command with the LUT baked
# beforehand (SEQUENCE_RUNS runs, default 3); then the colour-space listing
# of a 5,000-space config, first and later calls.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
"$BUILD_DIR/bench/ocio_sequence_bench" "${SEQUENCE_RUNS:-3}"
"$BUILD_DIR/bench/ocio_sequence_bench" listing
