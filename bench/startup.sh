#!/usr/bin/env bash
# Time from process start to the first answered GET /, and idle memory.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
"$BUILD_DIR/bench/startup_bench" "$BUILD_DIR/vexmoor-transcoder" 7
