#!/usr/bin/env bash
# update_job throughput with 20 WebSocket clients; GET /queue with 1,000 jobs;
# GET /job/{id}, moves, adds and GET /queue with 10,000 queued jobs.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
"$BUILD_DIR/bench/queue_bench"
