#!/usr/bin/env bash
# Cost of one job-row update with the WAL journal and synchronous=FULL.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
"$BUILD_DIR/bench/bench_store_update"
