#!/usr/bin/env bash
# How honest overallEta is: a 60-second 1080p clip and a 1080p PNG sequence
# (frames ETA_FRAMES, default 720: 30 s at 24 fps) sent through the service to the stand-in
# media service, after a short warm-up job from which the service learns the
# transfer rate (as a running service would have). GET /job/{id} is read
# every half second; at 25, 50 and 75 % of each job's real duration the
# error of overallEta against the time that really remained is printed, in
# seconds and as a share of the job's duration, then the median of all. The
# service and its children are held to the cores ETA_CPUS (default "0,1", a
# two-core machine), so the jobs take the time they take on such a machine.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
FRAMES=${ETA_FRAMES:-720}
CPUS=${ETA_CPUS:-0,1}
bash scripts/setup-test-peers.sh >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vexmoor-eta.XXXXXX")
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
  -t 60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$work/clip.mp4"
# Big enough that its uploads take measurable time on loopback.
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 30 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  "$work/warm-up.mp4"
mkdir -p "$work/frames"
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=24 -frames:v "$FRAMES" "$work/frames/shot.%04d.png"

node tests/peers/media_peer.js --no-stdin-watch --dir "$work" < /dev/null > "$work/peer.json" 2> "$work/peer.err" &
peer=$!
for _ in $(seq 300); do grep -q ready "$work/peer.json" 2>/dev/null && break; sleep 0.1; done
api_url=$(jq -r .api_url "$work/peer.json")
token=$(jq -r .token "$work/peer.json")

home="$work/home"
mkdir -p "$home"
port=$("$BUILD_DIR/bench/free_port")
HOME="$home" TMPDIR="$home" TRANSCODER_PORT=$port FFMPEG_PATH=/usr/bin/ffmpeg FFPROBE_PATH=/usr/bin/ffprobe \
  API_URL="$api_url" AUTH_TOKEN="$token" taskset -c "$CPUS" "$BUILD_DIR/vexmoor-transcoder" > "$home/service.log" 2>&1 &
svc=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/queue" && break; sleep 0.1; done

now() { date +%s.%N; }

# follow ENDPOINT BODY NAME: submits a job and records "seconds eta" every
# half second until it is complete, in $work/NAME.samples; prints the
# job's duration.
follow() {
  local start job answer status eta
  start=$(now)
  job=$(curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$port$1" | jq -r .job_id)
  : > "$work/$3.samples"
  while true; do
    answer=$(curl -sf "http://127.0.0.1:$port/job/$job")
    status=$(jq -r .status <<< "$answer")
    eta=$(jq -r .overallEta <<< "$answer")
    echo "$(echo "$(now) - $start" | bc) $eta" >> "$work/$3.samples"
    [[ $status == complete || $status == error || $status == cancelled ]] && break
    sleep 0.5
  done
  [[ $status == complete ]] || { tail -30 "$home/service.log" >&2; return 1; }
  echo "$(now) - $start" | bc
}

# report NAME DURATION: the error at 25, 50 and 75 % of the duration, one
# line each ("share error_seconds error_percent").
report() {
  awk -v d="$2" -v name="$1" '
    { t[NR] = $1; e[NR] = $2 }
    END {
      for (q = 1; q <= 3; q++) {
        at = d * q / 4; k = 0
        for (i = 1; i <= NR; i++) if (t[i] <= at) k = i
        if (k == 0 || e[k] == "null") { printf "%s %d%% unknown\n", name, q * 25; continue }
        err = e[k] - (d - t[k]); if (err < 0) err = -err
        printf "%s %d%% %.2f %.1f\n", name, q * 25, err, 100 * err / d
      }
    }' "$work/$1.samples"
}

follow /transcode "{\"file_path\": \"$work/warm-up.mp4\", \"playlist_id\": \"bench\"}" warm-up > /dev/null
video=$(follow /transcode "{\"file_path\": \"$work/clip.mp4\", \"playlist_id\": \"bench\"}" video)
sequence=$(follow /transcode-sequence "{\"path\": \"$work/frames/shot.0001.png\", \"playlist_id\": \"bench\"}" \
  sequence)
{
  report video "$video"
  report sequence "$sequence"
} > "$work/errors"
printf 'video job: %.1f s, sequence job: %.1f s\n' "$video" "$sequence"
awk '{ if ($3 == "unknown") printf "  %-8s at %-3s of its duration: overallEta unknown\n", $1, $2;
       else printf "  %-8s at %-3s of its duration: off by %6.2f s (%4.1f %% of the job)\n", $1, $2, $3, $4 }' \
  "$work/errors"
awk '$3 != "unknown" { print $4 }' "$work/errors" | sort -n |
  awk '{ v[NR] = $1 } END { if (NR) printf "median error: %.1f %% of the job'"'"'s duration (%d of 6 points known)\n", v[int((NR + 1) / 2)], NR }'
