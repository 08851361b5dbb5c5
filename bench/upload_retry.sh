#!/usr/bin/env bash
# A retry after a failure at 90 % of a 1 GiB multipart upload (103 parts;
# the tests/peers stand-in storage refuses part 93 only, or every part from
# 93 on): the bytes the retry sends against the file's size, and the retry's
# wall time against a fresh job of the same file. The job's FFmpeg is a stand-in that copies a small
# real MP4 as the "transcoded" file at once (probes use the real tools), so
# the upload dominates.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
bash scripts/setup-test-peers.sh >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vexmoor-upload-retry.XXXXXX")
peer=""
svc=""
cleanup() {
  [[ -n $svc ]] && kill "$svc" 2>/dev/null || true
  [[ -n $peer ]] && kill "$peer" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
size=1073741824
head -c $size /dev/urandom > "$work/big.bin"
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  "$work/small.mp4"
cat > "$work/ffmpeg" <<SH
#!/usr/bin/env bash
# A transcode (the only call with -progress) copies a ready MP4; anything else is real FFmpeg.
for a in "\$@"; do
  if [[ \$a == -progress ]]; then cp "$work/small.mp4" "\${@: -1}"; exit 0; fi
done
exec /usr/bin/ffmpeg "\$@"
SH
chmod +x "$work/ffmpeg"

node tests/peers/media_peer.js --no-stdin-watch --dir "$work" < /dev/null > "$work/peer.json" 2> "$work/peer.err" &
peer=$!
for _ in $(seq 300); do grep -q ready "$work/peer.json" 2>/dev/null && break; sleep 0.1; done
api_url=$(jq -r .api_url "$work/peer.json")
admin_url=$(jq -r .admin_url "$work/peer.json")
token=$(jq -r .token "$work/peer.json")
curl -sf -X POST -H 'Content-Type: application/json' -d '{"multipart_threshold": 104857600}' "$admin_url/config" >/dev/null

home="$work/home"
mkdir -p "$home"
port=$("$BUILD_DIR/bench/free_port")
HOME="$home" TMPDIR="$home" TRANSCODER_PORT=$port FFMPEG_PATH="$work/ffmpeg" FFPROBE_PATH=/usr/bin/ffprobe \
  API_URL="$api_url" AUTH_TOKEN="$token" "$BUILD_DIR/vexmoor-transcoder" > "$home/service.log" 2>&1 &
svc=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/queue" && break; sleep 0.1; done

# wait_job ID: waits for its end and prints its status.
wait_job() {
  local status=""
  while true; do
    status=$(curl -sf "http://127.0.0.1:$port/job/$1" | jq -r .status)
    [[ $status == complete || $status == error || $status == cancelled ]] && break
    sleep 0.1
  done
  echo "$status"
}
submit() {
  curl -sf -X POST -H 'Content-Type: application/json' \
    -d "{\"file_path\": \"$work/big.bin\", \"playlist_id\": \"bench\"}" "http://127.0.0.1:$port/transcode" | jq -r .job_id
}
# Bytes storage received over the requests logged since the last clearing.
received() {
  curl -sf "$admin_url/proxy/requests" | jq '[(.requests // .)[] | .bytes_received // 0] | add // 0'
}

start=$(date +%s.%N)
status=$(wait_job "$(submit)")
fresh=$(echo "$(date +%s.%N) - $start" | bc)
[[ $status == complete ]] || { tail -20 "$home/service.log"; exit 1; }
echo "fresh job: $status in $(printf %.1f "$fresh") s, storage received $(received) bytes"

# retry_case LABEL FAULTS: a job that fails under FAULTS, then its retry.
retry_case() {
  curl -sf -X DELETE "$admin_url/requests" >/dev/null
  curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "$admin_url/faults" >/dev/null
  local failed_job
  failed_job=$(submit)
  local status
  status=$(wait_job "$failed_job")
  echo "$1: first attempt $status ($(curl -sf "http://127.0.0.1:$port/job/$failed_job" | jq -r .error))"
  curl -sf -X DELETE "$admin_url/faults" >/dev/null
  curl -sf -X DELETE "$admin_url/requests" >/dev/null
  local begin
  begin=$(date +%s.%N)
  local retry
  retry=$(curl -sf -X POST "http://127.0.0.1:$port/job/$failed_job/retry" | jq -r .newJobId)
  status=$(wait_job "$retry")
  local seconds
  seconds=$(echo "$(date +%s.%N) - $begin" | bc)
  [[ $status == complete ]] || { tail -20 "$home/service.log"; exit 1; }
  local sent
  sent=$(received)
  local parts
  parts=$(curl -sf "$admin_url/proxy/requests" | jq -c '[(.requests // .)[] | select(.part_number != null) | .part_number]')
  awk -v l="$1" -v s="$sent" -v f="$size" -v t="$seconds" -v r="$fresh" -v p="$parts" 'BEGIN {
    printf "%s: retry complete in %.1f s (%.3f of the fresh job); storage received %.1f MiB = %.2f %% of the file (parts %s, thumbnail and movie included)\n",
      l, t, t / r, s / 1048576, 100 * s / f, p }'
}

# One bad part: storage refuses part 93 (of 103) every time.
retry_case "part 93 refused" '{"part": 93, "kind": "status", "status": 500, "times": -1}'
# Storage out of reach from 90 % on: every part from 93 refused.
retry_case "parts 93-103 refused" "$(jq -cn '[range(93; 104) | {part: ., kind: "status", status: 500, times: -1}]')"
