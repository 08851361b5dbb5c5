#!/usr/bin/env bash
# Sending a 1 GiB file to local S3-compatible storage (tests/peers stand-in):
# 1. the upload client's multipart transfer next to `aws s3 cp` (Debian's
#    awscli) at the same storage and bucket (upload_transfer_bench);
# 2. the service's peak resident memory while a job uploads a 1 GiB original,
#    once as a multipart transfer and once as a single PUT. The job's FFmpeg is
#    a stand-in that copies a small real MP4 as the "transcoded" file at once
#    (thumbnail and probes use the real tools), so the upload dominates.
# UPLOAD_RUNS (default 3) sets the runs of part 1.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
RUNS=${UPLOAD_RUNS:-3}
AWS=/usr/bin/aws
[[ -x $AWS ]] || AWS=$(command -v aws)
bash scripts/setup-test-peers.sh >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vexmoor-upload-transfer.XXXXXX")
peer=""
svc=""
cleanup() {
  [[ -n $svc ]] && kill "$svc" 2>/dev/null || true
  [[ -n $peer ]] && kill "$peer" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
head -c 1073741824 /dev/urandom > "$work/big.bin"

echo "-- multipart transfer against aws s3 cp ($RUNS runs)"
"$BUILD_DIR/bench/upload_transfer_bench" "$work/big.bin" "$RUNS" "$AWS"

echo "-- service peak resident memory during a job uploading the 1 GiB file"
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  "$work/small.mp4"
cat > "$work/ffmpeg" <<EOF
#!/usr/bin/env bash
# A transcode (the only call with -progress) copies a ready MP4; anything else is real FFmpeg.
for a in "\$@"; do
  if [[ \$a == -progress ]]; then cp "$work/small.mp4" "\${@: -1}"; exit 0; fi
done
exec /usr/bin/ffmpeg "\$@"
EOF
chmod +x "$work/ffmpeg"

node tests/peers/media_peer.js --no-stdin-watch --dir "$work" < /dev/null > "$work/peer.json" 2> "$work/peer.err" &
peer=$!
for _ in $(seq 300); do grep -q ready "$work/peer.json" 2>/dev/null && break; sleep 0.1; done
api_url=$(jq -r .api_url "$work/peer.json")
admin_url=$(jq -r .admin_url "$work/peer.json")
token=$(jq -r .token "$work/peer.json")

# run_job THRESHOLD_BYTES LABEL: one fresh service, one job, its VmHWM.
run_job() {
  curl -sf -X POST -H 'Content-Type: application/json' -d "{\"multipart_threshold\": $1}" "$admin_url/config" >/dev/null
  local home="$work/home-$2"
  mkdir -p "$home"
  local port
  port=$("$BUILD_DIR/bench/free_port")
  HOME="$home" TMPDIR="$home" TRANSCODER_PORT=$port FFMPEG_PATH="$work/ffmpeg" FFPROBE_PATH=/usr/bin/ffprobe \
    API_URL="$api_url" AUTH_TOKEN="$token" "$BUILD_DIR/vexmoor-transcoder" > "$home/service.log" 2>&1 &
  svc=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/queue" && break; sleep 0.1; done
  local before
  before=$(awk '/VmRSS/ {print $2}' /proc/$svc/status)
  local start
  start=$(date +%s.%N)
  local job
  job=$(curl -sf -X POST -H 'Content-Type: application/json' \
    -d "{\"file_path\": \"$work/big.bin\", \"playlist_id\": \"bench\"}" "http://127.0.0.1:$port/transcode" | jq -r .job_id)
  local status=""
  local peak=0
  while true; do
    local hwm
    hwm=$(awk '/VmHWM/ {print $2}' /proc/$svc/status)
    ((hwm > peak)) && peak=$hwm
    status=$(curl -sf "http://127.0.0.1:$port/job/$job" | jq -r .status)
    [[ $status == complete || $status == failed || $status == cancelled ]] && break
    sleep 0.2
  done
  local seconds
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$svc/status)
  ((hwm > peak)) && peak=$hwm
  local strategy
  strategy=$(curl -sf "$admin_url/assets" | jq -r '[(.assets // .)[] | select(.category == "RAW")] | last | "\(.strategy), \(.part_count) parts, confirmed \(.confirmed)"')
  kill "$svc"
  wait "$svc" 2>/dev/null || true
  svc=""
  awk -v l="$2" -v s="$status" -v t="$seconds" -v b="$before" -v p="$peak" -v k="$strategy" 'BEGIN {
    printf "%-9s job %s in %.1f s (RAW: %s); service memory %.1f MiB before, peak %.1f MiB (growth %.1f MiB)\n",
      l, s, t, k, b / 1024, p / 1024, (p - b) / 1024 }'
  [[ $status == complete ]] || { tail -20 "$home/service.log"; return 1; }
  curl -sf -X POST "$admin_url/reset" >/dev/null
}
run_job 104857600 multipart
run_job 2147483648 single
