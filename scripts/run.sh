#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts the service on
# 127.0.0.1 (port 8765 unless TRANSCODER_PORT says otherwise) with the
# system's FFmpeg.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"

export FFMPEG_PATH="${FFMPEG_PATH:-$(command -v ffmpeg)}"
export FFPROBE_PATH="${FFPROBE_PATH:-$(command -v ffprobe)}"
exec build/release/vexmoor-transcoder
