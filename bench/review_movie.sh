#!/usr/bin/env bash
# Burn-in, timecode and slate against a plain job, and the size a keyframe
# every second costs, on a 240-frame 1080p PNG sequence (REVIEW_RUNS runs,
# default 3).
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
"$BUILD_DIR/bench/review_movie_bench" "${REVIEW_RUNS:-3}"
