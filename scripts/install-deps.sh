#!/usr/bin/env bash
# Installs the Debian 12 packages the service, its tests and its benchmarks
# need. Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config ca-certificates
  libboost1.74-dev libsqlite3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libcurl4-openssl-dev libgtest-dev
  ffmpeg
)
if [[ "${1:-}" == "--with-bench" ]]; then PACKAGES+=(wrk curl bc awscli jq); fi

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
