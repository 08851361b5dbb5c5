#!/usr/bin/env bash
# POST /detect-sequence on a folder of 100,000 frame files with a few gaps,
# through the running service (median of 7 calls), and detection itself.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
FRAMES=${SEQUENCE_FRAMES:-100000}

work=$(mktemp -d)
service_pid=""
cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/shot" "$work/home"
(cd "$work/shot" && seq -f "render.%07g.exr" 1 "$FRAMES" | xargs touch)
# A few holes: one frame, a run of ten, one near the end.
rm -f "$work/shot/render.0000500.exr" "$work/shot/render.00500"{10..19}".exr" "$work/shot/render.$(printf %07d $((FRAMES - 3))).exr"

port=$("$BUILD_DIR/bench/free_port")
HOME="$work/home" APPDATA="$work/home" TMPDIR="$work" TRANSCODER_PORT="$port" \
  FFMPEG_PATH=/usr/bin/ffmpeg FFPROBE_PATH=/usr/bin/ffprobe \
  "$BUILD_DIR/vexmoor-transcoder" >/dev/null 2>&1 &
service_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.1; done

times=()
for _ in $(seq 7); do
  t=$(curl -s -o "$work/answer.json" -w '%{time_total}' -H 'Content-Type: application/json' \
        -d "{\"path\": \"$work/shot\"}" "http://127.0.0.1:$port/detect-sequence")
  times+=("$t")
done
jq -c '.sequences[0].frameRange | {count, missingCount, expectedCount}' "$work/answer.json"
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 4p)
echo "POST /detect-sequence, $FRAMES frames: median ${median} s (runs: ${times[*]}); aim under 0.5 s"
"$BUILD_DIR/bench/sequence_detection_bench"
