#!/usr/bin/env bash
# POST /upload of a 1 GiB file: throughput next to dd writing the same bytes
# on the same disk, and the service's peak resident memory during it.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/vexmoor-upload-bench.XXXXXX")
trap 'kill $svc 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
head -c 1073741824 /dev/urandom > "$work/big.bin"

port=$("$BUILD_DIR/bench/free_port")
TMPDIR="$work" HOME="$work" TRANSCODER_PORT=$port "$BUILD_DIR/vexmoor-transcoder" >/dev/null 2>&1 &
svc=$!
sleep 1
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$svc/status)

start=$(date +%s.%N)
curl -s -o /dev/null -w '' -F playlist_id=bench -F "file=@$work/big.bin" "http://127.0.0.1:$port/upload"
upload_s=$(echo "$(date +%s.%N) - $start" | bc)
peak=$(awk '/VmHWM/ {print $2}' /proc/$svc/status)
rm -rf "$work/vexmoor_uploads"

start=$(date +%s.%N)
dd if="$work/big.bin" of="$work/copy.bin" bs=1M status=none
dd_s=$(echo "$(date +%s.%N) - $start" | bc)

awk -v u="$upload_s" -v d="$dd_s" -v b="$rss_before" -v p="$peak" 'BEGIN {
  printf "POST /upload 1 GiB: %.2f s (%.0f MiB/s)\n", u, 1024 / u;
  printf "dd same bytes:      %.2f s (%.0f MiB/s)\n", d, 1024 / d;
  printf "ratio upload/dd throughput: %.2f\n", d / u;
  printf "service resident memory: %.1f MiB before, peak %.1f MiB (growth %.1f MiB)\n", b / 1024, p / 1024, (p - b) / 1024;
}'
