#!/usr/bin/env bash
# Quiet mode: a CPU-bound foreground command (xz of a fixed 24 MB file on one
# thread) timed alone, then while the service encodes a 1080p clip with
# libx264 on every core, with "background": false and true, the command
# started once in the service's session and once in a session of its own
# (setsid: its own scheduler autogroup, like a program started from another
# login or the desktop, where the kernel has autogroups). Prints each time
# and the slow-down against the command alone in the same session.
# QUIET_RUNS (default 3) runs of each; the median counts. The service and its
# children are held to the cores QUIET_CPUS (default "0,1", a two-core
# machine) and the foreground command to the first of them, so the two
# compete for a core as they would on a user's machine with every core busy.
# While each job starts (verification, probe, encoder detection) every one of
# those cores is kept busy by the user's side too, and the job must still
# reach its encode: a job that ends in error fails the benchmark. For
# reference, the command beside a plain encode on the other cores only shows
# the slow-down that shared caches and memory cause whatever the priorities.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build/bench}
RUNS=${QUIET_RUNS:-3}
CPUS=${QUIET_CPUS:-0,1}
FOREGROUND_CPU=${CPUS%%,*}

work=$(mktemp -d "${TMPDIR:-/tmp}/vexmoor-quiet.XXXXXX")
svc=""
burners=()
cleanup() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n $svc ]] && kill "$svc" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

autogroups=off
[[ $(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo 0) == 1 ]] && autogroups=on
echo "scheduler autogroups: $autogroups (a session of its own is a group of its own only when on)"

# Long enough that the encode outlasts every foreground run of a setting.
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 300 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$work/clip.mp4"
# Text-like data: xz works hard on it.
head -c 24000000 /dev/urandom | base64 > "$work/data"

home=""
port=""
# A service (and job store) of its own for each job: a stopped job's encoder
# fallback must not start another FFmpeg that the next case would measure.
start_service() {
  home=$(mktemp -d "$work/home.XXXXXX")
  port=$("$BUILD_DIR/bench/free_port")
  # No media service: the job ends at its upload, long after the encode.
  HOME="$home" TMPDIR="$home" TRANSCODER_PORT=$port FFMPEG_PATH=/usr/bin/ffmpeg FFPROBE_PATH=/usr/bin/ffprobe \
    API_URL="http://127.0.0.1:9/api/v1" taskset -c "$CPUS" "$BUILD_DIR/vexmoor-transcoder" >> "$home/service.log" 2>&1 &
  svc=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/queue" && break; sleep 0.1; done
}
stop_service() {
  kill "$svc" 2>/dev/null || true
  wait "$svc" 2>/dev/null || true
  svc=""
}

# Runs a command in the service's session ("same") or in one of its own ("own").
in_session() {
  local session=$1
  shift
  if [[ $session == own ]]; then setsid -w "$@"; else "$@"; fi
}

foreground() {
  local session=$1 start
  start=$(date +%s.%N)
  in_session "$session" taskset -c "$FOREGROUND_CPU" xz -6 -T1 -c "$work/data" > /dev/null
  echo "$(date +%s.%N) - $start" | bc
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

timed_runs() { for _ in $(seq "$RUNS"); do foreground "$1"; done | median; }

# One busy loop per service core, in the given session.
start_burners() {
  local session=$1 cpu
  for cpu in ${CPUS//,/ }; do
    if [[ $session == own ]]; then
      setsid taskset -c "$cpu" sh -c 'while :; do :; done' > /dev/null &
    else
      taskset -c "$cpu" sh -c 'while :; do :; done' > /dev/null &
    fi
    burners+=($!)
  done
}

stop_burners() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  burners=()
}

job_status() { curl -sf "http://127.0.0.1:$port/job/$1" | jq -r '.status + " " + (.error // "")'; }

encoding() { pgrep -P "$svc" -f -- '-progress pipe:1' > /dev/null; }

fail_job() {
  echo "quiet_mode: job $1 ($2) failed: $3" >&2
  exit 1
}

# Starts a job with the given setting while the user's side keeps every
# service core busy, then times the foreground command beside its encode.
beside_a_job() {
  local background=$1 session=$2 job status
  curl -sf -X PUT -H 'Content-Type: application/json' -d "{\"background\": $background}" \
    "http://127.0.0.1:$port/settings" > /dev/null
  start_burners "$session"
  job=$(curl -sf -X POST -H 'Content-Type: application/json' \
    -d "{\"file_path\": \"$work/clip.mp4\", \"playlist_id\": \"bench\", \"settings\": {\"preset\": \"slow\"}}" \
    "http://127.0.0.1:$port/transcode" | jq -r .job_id)
  for _ in $(seq 600); do
    encoding && break
    [[ $(job_status "$job") == error* ]] && break
    sleep 0.1
  done
  stop_burners
  status=$(job_status "$job")
  [[ $status == error* ]] && fail_job "$job" "background $background, $session session" "$status"
  encoding || fail_job "$job" "background $background, $session session" "no encode within 60 s ($status)"
  sleep 2  # the encoder at full speed
  timed_runs "$session"
  status=$(job_status "$job")
  [[ $status == error* ]] && fail_job "$job" "background $background, $session session" "$status"
  encoding || echo "quiet_mode: the encode ended before the foreground runs did" >&2
}

# What no scheduler can take away: an encode on the other cores only still
# shares the caches and the memory bus with the foreground command.
beside_other_cores() {
  local others=${CPUS#*,} encoder took
  [[ $others == "$CPUS" ]] && return 0  # one core: there are no others
  taskset -c "$others" ffmpeg -v error -nostdin -i "$work/clip.mp4" -c:v libx264 -preset medium -f null - &
  encoder=$!
  sleep 2
  took=$(timed_runs same)
  kill "$encoder" 2>/dev/null || true
  wait "$encoder" 2>/dev/null || true
  printf 'beside an encode on the other cores only:        %6.2f s (%.2fx)\n' "$took" \
    "$(echo "$took / $alone" | bc -l)"
}

alone=$(timed_runs same)
alone_own=$(timed_runs own)
printf 'foreground alone:                                %6.2f s\n' "$alone"
printf 'foreground alone, own session:                   %6.2f s\n' "$alone_own"
beside_other_cores
failed=0
for session in same own; do
  for background in false true; do
    start_service
    took=""
    took=$(beside_a_job "$background" "$session") || took=""
    stop_service
    if [[ -z $took ]]; then
      printf 'beside a job, background %-5s, %4s session:  JOB FAILED\n' "$background" "$session"
      failed=1
      continue
    fi
    base=$alone
    [[ $session == own ]] && base=$alone_own
    printf 'beside a job, background %-5s, %4s session:  %6.2f s (%.2fx)\n' "$background" "$session" "$took" \
      "$(echo "$took / $base" | bc -l)"
  done
done
exit "$failed"
