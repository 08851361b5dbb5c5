#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors) and runs every test,
# replays the fuzz targets' kept inputs and fuzzes each for FUZZ_SECONDS
# (default 20; scripts/fuzz.sh alone runs them longer), runs the process,
# stop and killed-service tests again with children run the portable way
# (as on macOS), cross-builds the macOS executables and checks them, then
# cross-builds the Windows executable and runs its tests under Wine. The
# tests start everything they need themselves and keep to temporary folders
# and free loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --with-tests --with-macos
scripts/setup-test-peers.sh
# Every C++ file is laid out as .clang-format says.
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
cmake --preset test >/dev/null
cmake --build --preset test -j"$(nproc)"

# No test may touch the real home folder, even by accident.
scratch_home=$(mktemp -d)
trap 'rm -rf "$scratch_home"' EXIT
HOME="$scratch_home" APPDATA="$scratch_home" ctest --preset test

scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

# Children without pidfd and parent-death signal, as macOS runs them: a
# second build, and only the tests of children, stops and killed services.
cmake --preset portable >/dev/null
cmake --build --preset portable -j"$(nproc)"
HOME="$scratch_home" APPDATA="$scratch_home" ctest --preset portable

# macOS: both CPUs cross-built (the test executables built, not run) and
# checked from their load commands.
scripts/build-macos.sh
scripts/check-macos-binary.sh

# Windows: one Wine prefix under the build folder (never in a home folder)
# and one wineserver kept running for the whole run, so that each test does
# not pay Wine's start-up.
scripts/build-windows.sh
export WINEPREFIX=$PWD/build/wine-test WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
export HOME="$scratch_home" APPDATA="$scratch_home"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$scratch_home"' EXIT
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  # A 64-bit-only Wine reports its missing 32-bit half as a failure of the
  # set-up; the prefix is usable all the same once the server has written it.
  wineboot --init || true
  wineserver -w
  [[ -f $WINEPREFIX/system.reg ]] || { echo "test: the Wine prefix could not be set up" >&2; exit 1; }
fi
wineserver -p
# Wine's own services start with the first program and live as long as the
# server: started here, they hold none of CTest's output pipes open.
wine cmd /c exit >/dev/null 2>&1 </dev/null
ctest --preset windows
