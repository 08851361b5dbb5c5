#!/usr/bin/env bash
# Installs the Debian 12 packages the service needs; --with-tests adds what
# only the tests need (Chromium for the browser test, clang for the fuzz
# targets, oiiotool for test frames), --with-bench what the benchmarks need, --with-windows the cross
# compiler, Wine and what builds the Windows libraries from source, --with-macos what
# builds the macOS libraries from source and reads Mach-O load commands (llvm; the cross
# compiler comes through npm, which comes with Node.js). Idempotent: apt-get runs
# only when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config ca-certificates
  libboost1.74-dev libsqlite3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libgtest-dev libopencolorio-dev libopenexr-dev
  ffmpeg fonts-dejavu-core
)
for option in "$@"; do
  case "$option" in
    --with-tests) PACKAGES+=(chromium clang clang-format openimageio-tools) ;;
    --with-bench) PACKAGES+=(wrk curl bc awscli jq openimageio-tools) ;;
    --with-windows) PACKAGES+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                               wine wine64 dpkg-dev tcl autoconf automake libtool googletest
                               libz-mingw-w64-dev) ;;
    --with-macos) PACKAGES+=(llvm dpkg-dev tcl) ;;
    *) echo "install-deps: unknown option '$option' (use --with-tests, --with-bench, --with-windows, --with-macos)" >&2
       exit 2 ;;
  esac
done

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
