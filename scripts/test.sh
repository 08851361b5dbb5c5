#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors) and runs every test, then
# replays the fuzz targets' kept inputs and fuzzes each for FUZZ_SECONDS
# (default 20; scripts/fuzz.sh alone runs them longer). The
# tests start everything they need themselves and keep to temporary folders
# and free loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --with-tests
scripts/setup-test-peers.sh
cmake --preset test >/dev/null
cmake --build --preset test -j"$(nproc)"

# No test may touch the real home folder, even by accident.
scratch_home=$(mktemp -d)
trap 'rm -rf "$scratch_home"' EXIT
HOME="$scratch_home" APPDATA="$scratch_home" ctest --preset test

scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
