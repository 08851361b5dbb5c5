#!/usr/bin/env bash
# 48 1080p half-float EXR frames (ZIP, PIZ, DWAA) through the image-sequence
# road against FFmpeg's own EXR decoder and against oiiotool's 16-bit TIFF
# frames encoded by FFmpeg, on two cores and on all of them; then the road's
# peak memory during a 4K job (SEQUENCE_RUNS runs, default 3).
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
echo "-- two cores"
taskset -c 0,1 "$BUILD_DIR/bench/exr_sequence_bench" "${SEQUENCE_RUNS:-3}"
echo "-- all cores"
"$BUILD_DIR/bench/exr_sequence_bench" "${SEQUENCE_RUNS:-3}"
echo "-- 4K"
"$BUILD_DIR/bench/exr_sequence_bench" uhd
