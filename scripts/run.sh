#!/usr/bin/env bash
# Installs what is needed, builds (Release) and starts the demo: the reference server
# `communityd` with the demo site on 127.0.0.1 and the client `roomclient` signed in to it
# (sign in as 10003 / pass123, or see README for the other demo accounts).
# Without a display (no DISPLAY or WAYLAND_DISPLAY) it starts the headless client
# `roombot` in the same way instead, signed in as 小明 in room 1001.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec scripts/demo-client.sh build/release "$@"
fi
echo "No display: starting the headless client instead of the window."
exec scripts/demo-bot.sh build/release "$@"
