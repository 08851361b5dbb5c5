#!/usr/bin/env bash
# Installs what is missing, builds the release benchmarks and runs them all.
# Figures go to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --with-bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"

scratch_home=$(mktemp -d)
trap 'rm -rf "$scratch_home"' EXIT
export HOME="$scratch_home" APPDATA="$scratch_home"
for bench in bench/*.sh; do
  echo "== $(basename "$bench" .sh)"
  BUILD_DIR=build/bench bash "$bench"
done
