#!/usr/bin/env bash
# Installs what is missing, builds the release benchmarks and runs them all,
# or only those named (`scripts/bench.sh soak queue` runs bench/soak.sh and
# bench/queue.sh). Figures go to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

benches=()
for name in "$@"; do
  [[ -f bench/$name.sh ]] || { echo "bench.sh: no benchmark bench/$name.sh" >&2; exit 2; }
  benches+=("bench/$name.sh")
done
(($# > 0)) || benches=(bench/*.sh)

scripts/install-deps.sh --with-bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"

scratch_home=$(mktemp -d)
trap 'rm -rf "$scratch_home"' EXIT
export HOME="$scratch_home" APPDATA="$scratch_home"
for bench in "${benches[@]}"; do
  echo "== $(basename "$bench" .sh)"
  BUILD_DIR=build/bench bash "$bench"
done
