#!/usr/bin/env bash
# GET / requests per second on the service's one loop thread, next to a
# minimal Beast server answering the same bytes (the limit on this machine).
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
DURATION=${DURATION:-10s}
free_port() { "$BUILD_DIR/bench/free_port"; }

svc_port=$(free_port)
TRANSCODER_PORT=$svc_port "$BUILD_DIR/vexmoor-transcoder" >/dev/null 2>&1 &
svc=$!
ref_port=$(free_port)
"$BUILD_DIR/bench/minimal_beast_server" "$ref_port" &
ref=$!
trap 'kill $svc $ref 2>/dev/null; wait 2>/dev/null' EXIT
sleep 1

rps() { wrk -t1 -c32 -d"$DURATION" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'; }
ref_rps=$(rps "$ref_port")
svc_rps=$(rps "$svc_port")
echo "minimal Beast server: $ref_rps req/s"
echo "service GET /:        $svc_rps req/s"
awk -v s="$svc_rps" -v r="$ref_rps" 'BEGIN { printf "ratio service/minimal: %.2f\n", s / r }'
