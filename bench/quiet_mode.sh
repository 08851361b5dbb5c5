#!/usr/bin/env bash
# Quiet mode: a CPU-bound foreground command (xz of a fixed 24 MB file on one
# thread) timed alone, then while the service encodes a 1080p clip with
# libx264 on every core, once with "background": false and once with true.
# Prints each time and the slow-down against the command alone. QUIET_RUNS
# (default 3) runs of each; the median counts. The service and its children
# are held to the cores QUIET_CPUS (default "0,1", a two-core machine) and
# the foreground command to the first of them, so the two compete for a
# core as they would on a user's machine with every core busy.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
RUNS=${QUIET_RUNS:-3}
CPUS=${QUIET_CPUS:-0,1}
FOREGROUND_CPU=${CPUS%%,*}

work=$(mktemp -d "${TMPDIR:-/tmp}/vexmoor-quiet.XXXXXX")
svc=""
cleanup() {
  [[ -n $svc ]] && kill "$svc" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Long enough that the encode outlasts every foreground run of a setting.
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 300 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$work/clip.mp4"
# Text-like data: xz works hard on it.
head -c 24000000 /dev/urandom | base64 > "$work/data"

home="$work/home"
mkdir -p "$home"
port=$("$BUILD_DIR/bench/free_port")
# No media service: the job ends at its upload, long after the encode.
HOME="$home" TMPDIR="$home" TRANSCODER_PORT=$port FFMPEG_PATH=/usr/bin/ffmpeg FFPROBE_PATH=/usr/bin/ffprobe \
  API_URL="http://127.0.0.1:9/api/v1" taskset -c "$CPUS" "$BUILD_DIR/vexmoor-transcoder" > "$home/service.log" 2>&1 &
svc=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/queue" && break; sleep 0.1; done

foreground() {
  local start
  start=$(date +%s.%N)
  taskset -c "$FOREGROUND_CPU" xz -6 -T1 -c "$work/data" > /dev/null
  echo "$(date +%s.%N) - $start" | bc
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs the foreground command while a job encodes with the given setting.
beside_a_job() {
  local background=$1 job
  curl -sf -X PUT -H 'Content-Type: application/json' -d "{\"background\": $background}" \
    "http://127.0.0.1:$port/settings" > /dev/null
  curl -sf -X DELETE "http://127.0.0.1:$port/queue/completed" > /dev/null
  job=$(curl -sf -X POST -H 'Content-Type: application/json' \
    -d "{\"file_path\": \"$work/clip.mp4\", \"playlist_id\": \"bench\", \"settings\": {\"preset\": \"slow\"}}" \
    "http://127.0.0.1:$port/transcode" | jq -r .job_id)
  for _ in $(seq 300); do
    pgrep -P "$svc" ffmpeg > /dev/null && break
    sleep 0.1
  done
  sleep 2  # the encoder at full speed
  for _ in $(seq "$RUNS"); do foreground; done | median
  pgrep -P "$svc" ffmpeg > /dev/null || echo "quiet_mode: the encode ended before the foreground runs did" >&2
  curl -sf -X DELETE "http://127.0.0.1:$port/job/$job" > /dev/null || true
  pkill -P "$svc" ffmpeg || true
  for _ in $(seq 100); do pgrep -P "$svc" ffmpeg > /dev/null || break; sleep 0.1; done
}

alone=$(for _ in $(seq "$RUNS"); do foreground; done | median)
normal=$(beside_a_job false)
quiet=$(beside_a_job true)
printf 'foreground alone:                 %6.2f s\n' "$alone"
printf 'beside a job, background false:   %6.2f s (%.2fx)\n' "$normal" "$(echo "$normal / $alone" | bc -l)"
printf 'beside a job, background true:    %6.2f s (%.2fx)\n' "$quiet" "$(echo "$quiet / $alone" | bc -l)"
