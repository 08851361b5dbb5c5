#!/usr/bin/env bash
# A whole job: a 10-second 1080p clip submitted to the service (POST
# /transcode) until GET /job/{id} says "complete", against the least work
# that gives the same result by hand: the FFmpeg transcode and thumbnail
# commands the service logged, run directly, and the three uploads (original,
# thumbnail, transcoded) done with curl: initiate at the stand-in media
# service, PUT to the presigned URL, confirm. Both sides use the same
# stand-in (tests/peers) and its storage proxy. E2E_RUNS (default 3) pairs.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
RUNS=${E2E_RUNS:-3}
bash scripts/setup-test-peers.sh >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vexmoor-end-to-end.XXXXXX")
peer=""
svc=""
cleanup() {
  [[ -n $svc ]] && kill "$svc" 2>/dev/null || true
  [[ -n $peer ]] && kill "$peer" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$work/clip.mp4"

node tests/peers/media_peer.js --no-stdin-watch --dir "$work" < /dev/null > "$work/peer.json" 2> "$work/peer.err" &
peer=$!
for _ in $(seq 300); do grep -q ready "$work/peer.json" 2>/dev/null && break; sleep 0.1; done
api_url=$(jq -r .api_url "$work/peer.json")
token=$(jq -r .token "$work/peer.json")

home="$work/home"
mkdir -p "$home"
port=$("$BUILD_DIR/bench/free_port")
HOME="$home" TMPDIR="$home" TRANSCODER_PORT=$port FFMPEG_PATH=/usr/bin/ffmpeg FFPROBE_PATH=/usr/bin/ffprobe \
  API_URL="$api_url" AUTH_TOKEN="$token" "$BUILD_DIR/vexmoor-transcoder" > "$home/service.log" 2>&1 &
svc=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/queue" && break; sleep 0.1; done

now() { date +%s.%N; }

# One job through the service; prints its wall time.
service_job() {
  local start job status
  start=$(now)
  job=$(curl -sf -X POST -H 'Content-Type: application/json' \
    -d "{\"file_path\": \"$work/clip.mp4\", \"playlist_id\": \"bench\"}" "http://127.0.0.1:$port/transcode" | jq -r .job_id)
  while true; do
    # A light poll (no jq), so the client does not compete with FFmpeg for the CPU.
    status=$(curl -sf "http://127.0.0.1:$port/job/$job" | grep -o '"status":"[a-z]*"' | head -1 | cut -d'"' -f4)
    [[ $status == complete || $status == failed || $status == cancelled ]] && break
    sleep 0.2
  done
  [[ $status == complete ]] || { tail -30 "$home/service.log" >&2; return 1; }
  echo "$(now) - $start" | bc
}

# upload FILE TYPE CATEGORY [TASK]: initiate, PUT, confirm with curl; prints the task id.
upload() {
  local size body answer url asset
  size=$(stat -c %s "$1")
  body=$(jq -nc --arg n "$(basename "$1")" --argjson s "$size" --arg t "$2" --arg c "$3" --arg task "${4:-}" \
    '{file_name: $n, file_size: $s, content_type: $t, asset_category: $c, playlist_id: "bench"}
     + (if $task == "" then {} else {task_id: $task} end)')
  answer=$(curl -sf -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$body" \
    "$api_url/mediaassets/upload")
  url=$(jq -r .upload_url <<< "$answer")
  asset=$(jq -r .asset_id <<< "$answer")
  curl -sf -o /dev/null -H "Content-Type: $2" -T "$1" "$url"
  curl -sf -o /dev/null -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"asset_id\": \"$asset\"}" "$api_url/mediaassets/confirm"
  jq -r .task_id <<< "$answer"
}

# The logged commands, run directly, then the three curl uploads; prints the wall time.
direct_job() {
  local transcode thumbnail output thumb start task
  transcode=$(grep -a '^FFmpeg command: ' "$home/service.log" | tail -1 | sed 's/^FFmpeg command: //')
  thumbnail=$(grep -a '^Generating thumbnail: ' "$home/service.log" | tail -1 | sed 's/^Generating thumbnail: //')
  output=${transcode##* }
  thumb=${thumbnail##* }
  start=$(now)
  $transcode > /dev/null 2>&1
  $thumbnail > /dev/null 2>&1
  task=$(upload "$work/clip.mp4" video/mp4 RAW)
  upload "$thumb" image/webp THUMBNAIL "$task" > /dev/null
  upload "$output" video/mp4 TRANSCODED "$task" > /dev/null
  echo "$(now) - $start" | bc
  rm -f "$output" "$thumb"
}

service_times=()
direct_times=()
first=$(service_job)  # also gives the commands to replay
echo "first job (encoder detection included): $first s"
for run in $(seq "$RUNS"); do
  s=$(service_job)
  d=$(direct_job)
  service_times+=("$s")
  direct_times+=("$d")
  printf 'run %d: service %.2f s, direct %.2f s, ratio %.3f\n' "$run" "$s" "$d" "$(echo "$s / $d" | bc -l)"
done
echo "transcode command: $(grep -a '^FFmpeg command: ' "$home/service.log" | tail -1 | sed 's/^FFmpeg command: //')"
echo "thumbnail command: $(grep -a '^Generating thumbnail: ' "$home/service.log" | tail -1 | sed 's/^Generating thumbnail: //')"
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ms=$(median "${service_times[@]}")
md=$(median "${direct_times[@]}")
awk -v s="$ms" -v d="$md" 'BEGIN {
  printf "10 s 1080p clip, median: service %.2f s, direct FFmpeg + curl %.2f s, ratio service/direct %.3f\n", s, d, s / d }'
