#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang), replays every kept
# crasher and seed through each target, then fuzzes each target for the given
# number of seconds on a scratch copy of its seeds (the repository's corpus is
# never written). Prints the executions per target; exits non-zero on any
# crash, leak or time-out, with the path of the input that caused it.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SECONDS_PER_TARGET="${1:-300}"
shift || true
if ! [[ "$SECONDS_PER_TARGET" =~ ^[0-9]+$ ]]; then
  echo "fuzz.sh: seconds-per-target must be a whole number, got '$SECONDS_PER_TARGET'" >&2
  exit 2
fi
ALL_TARGETS=(http_request multipart websocket_message progress ffprobe_json frame_name settings_file)
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then TARGETS=("${ALL_TARGETS[@]}"); fi
for target in "${TARGETS[@]}"; do
  if [[ ! " ${ALL_TARGETS[*]} " =~ " ${target} " ]]; then
    echo "fuzz.sh: unknown target '$target' (known: ${ALL_TARGETS[*]})" >&2
    exit 2
  fi
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vexmoor-fuzz-run.XXXXXX")"
ARTIFACTS="$ROOT/build/fuzz/artifacts"
mkdir -p "$ARTIFACTS"
trap 'rm -rf "$WORK"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# Shared flags: stdout is closed (the parsers print diagnostics there), the
# limits keep one run from eating the machine.
COMMON=(-rss_limit_mb=2048 -timeout=10 -close_fd_mask=1)

failed=()
declare -A RUNS
for target in "${TARGETS[@]}"; do
  binary="$ROOT/build/fuzz/fuzz/${target}_fuzz"
  log="$WORK/$target.log"
  echo "=== $target"

  # Kept crashers and seeds, each run once.
  replay=()
  for folder in "fuzz/regressions/$target" "fuzz/corpus/$target"; do
    if [[ -d "$folder" ]]; then
      while IFS= read -r -d '' file; do replay+=("$file"); done < <(find "$folder" -type f -print0 | sort -z)
    fi
  done
  if ((${#replay[@]})); then
    if ! "$binary" "${COMMON[@]}" -artifact_prefix="$ARTIFACTS/$target-" "${replay[@]}" >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "FAILED: $target on a kept input (see the 'Running:' line above)"
      failed+=("$target")
      RUNS[$target]="replay failed"
      continue
    fi
  fi

  if ((SECONDS_PER_TARGET == 0)); then
    RUNS[$target]="replay only"
    continue
  fi
  corpus="$WORK/corpus-$target"
  mkdir -p "$corpus"
  if [[ -d "fuzz/corpus/$target" ]]; then cp -R "fuzz/corpus/$target/." "$corpus/"; fi
  if "$binary" "${COMMON[@]}" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
      -artifact_prefix="$ARTIFACTS/$target-" "$corpus" >"$log" 2>&1; then
    RUNS[$target]="$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log" | tail -n 1)"
  else
    tail -n 80 "$log"
    crash="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)"
    echo "FAILED: $target; input: ${crash:-see the log above}"
    failed+=("$target")
    RUNS[$target]="failed"
  fi
done

echo
printf '%-20s %s\n' "target" "executions"
for target in "${TARGETS[@]}"; do printf '%-20s %s\n' "$target" "${RUNS[$target]:-}"; done
if ((${#failed[@]})); then
  echo "fuzz.sh: failures in: ${failed[*]} (keep the input under fuzz/regressions/<target>/)" >&2
  exit 1
fi
