#!/usr/bin/env bash
# Checks a cross-built macOS executable without a Mac, from its Mach-O
# header and load commands (LLVM's objdump): an executable for the named CPU,
# loaded by the system's dyld, importing only libraries every Mac has, built
# for the stated lowest macOS version, and signed (ad hoc) where Apple
# silicon runs nothing unsigned.
# Usage: scripts/check-macos-binary.sh [FILE CPU]...   (CPU: arm64 or x86_64)
# Without arguments it checks both builds' service and test executables.
set -euo pipefail
cd "$(dirname "$0")/.."

MINIMUM_MACOS=12.0
# What the executable may load: the system's C, C++ and zlib libraries, and
# the frameworks curl could ask for. Anything else would not be on a Mac.
ALLOWED_LIBRARIES=(
  /usr/lib/libSystem.B.dylib
  /usr/lib/libc++.1.dylib
  /usr/lib/libz.1.dylib
  /System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation
  /System/Library/Frameworks/Security.framework/Versions/A/Security
  /System/Library/Frameworks/SystemConfiguration.framework/Versions/A/SystemConfiguration
)

OBJDUMP=$(command -v llvm-objdump || true)
[[ -n $OBJDUMP ]] || { echo "check-macos-binary: llvm-objdump not found (scripts/install-deps.sh --with-macos)" >&2; exit 1; }

failures=0
fail() {
  echo "check-macos-binary: $1: $2" >&2
  failures=$((failures + 1))
}

# The value of `field` in each load command of type `command`, one a line.
load_command_field() {
  local commands=$1 command=$2 field=$3
  awk -v command="$command" -v field="$field" '
    $1 == "cmd" { current = $2 }
    current == command && $1 == field { print $2 }' <<<"$commands"
}

check() {
  local file=$1 cpu=$2
  [[ -f $file ]] || { fail "$file" "missing"; return; }
  local header commands before=$failures
  header=$("$OBJDUMP" --macho --private-header "$file" 2>/dev/null || true)
  if ! grep -q "^MH_MAGIC" <<<"$header"; then
    fail "$file" "not a Mach-O file"
    return
  fi
  commands=$("$OBJDUMP" --macho --private-headers "$file")

  local expected_cpu=ARM64
  [[ $cpu == x86_64 ]] && expected_cpu=X86_64
  # magic cputype cpusubtype caps filetype ...
  read -r magic cputype _ _ filetype _ < <(awk '$1 ~ /^MH_MAGIC/ { print }' <<<"$header")
  [[ ${magic:-} == MH_MAGIC_64 ]] || fail "$file" "not a 64-bit Mach-O file (${magic:-no header})"
  [[ ${cputype:-} == "$expected_cpu" ]] || fail "$file" "built for ${cputype:-nothing}, not $expected_cpu"
  [[ ${filetype:-} == EXECUTE ]] || fail "$file" "a ${filetype:-nothing}, not an executable"

  [[ $(load_command_field "$commands" LC_LOAD_DYLINKER name) == /usr/lib/dyld ]] ||
    fail "$file" "not loaded by /usr/lib/dyld"

  local library allowed found
  while read -r library; do
    [[ -n $library ]] || continue
    found=0
    for allowed in "${ALLOWED_LIBRARIES[@]}"; do [[ $library == "$allowed" ]] && found=1; done
    ((found)) || fail "$file" "loads $library, which a Mac does not have"
  done < <(for kind in LC_LOAD_DYLIB LC_LOAD_WEAK_DYLIB LC_REEXPORT_DYLIB LC_LAZY_LOAD_DYLIB; do
             load_command_field "$commands" "$kind" name
           done)
  load_command_field "$commands" LC_LOAD_DYLIB name | grep -qx /usr/lib/libSystem.B.dylib ||
    fail "$file" "does not load libSystem"

  local platform minos
  platform=$(load_command_field "$commands" LC_BUILD_VERSION platform)
  minos=$(load_command_field "$commands" LC_BUILD_VERSION minos)
  [[ $platform == macos ]] || fail "$file" "built for platform '${platform:-none}', not macos"
  [[ $minos == "$MINIMUM_MACOS" ]] || fail "$file" "needs macOS ${minos:-unknown}, not $MINIMUM_MACOS"

  if [[ $cpu == arm64 ]] && ! grep -q "cmd LC_CODE_SIGNATURE" <<<"$commands"; then
    fail "$file" "not signed: Apple silicon refuses to run it"
  fi
  ((failures == before)) || return 0
  echo "check-macos-binary: $file: Mach-O $cputype executable, loads $(load_command_field "$commands" LC_LOAD_DYLIB name | paste -sd ' '), macOS $minos or later"
}

if (($# == 0)); then
  set -- build/macos-arm64/vexmoor-transcoder arm64 build/macos-arm64/tests/vexmoor_tests arm64 \
    build/macos-x86_64/vexmoor-transcoder x86_64 build/macos-x86_64/tests/vexmoor_tests x86_64
fi
(($# % 2 == 0)) || { echo "usage: $0 [FILE CPU]..." >&2; exit 2; }
while (($#)); do
  check "$1" "$2"
  shift 2
done
((failures == 0)) || { echo "check-macos-binary: $failures problem(s)" >&2; exit 1; }
