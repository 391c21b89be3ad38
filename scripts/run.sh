#!/usr/bin/env bash
# Installs what is needed, builds (Release) and starts the demo.
# While the graphical client is being built, the demo is what exists: the reference
# server `communityd` with the demo site on 127.0.0.1 and an interactive `roombot`
# signed in to it when both are built, otherwise the transport comparison
# (our reliable channel against ENet on loopback).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)"

bin=build/release/bin
if [ -x "$bin/communityd" ] && [ -x "$bin/roombot" ]; then
  exec scripts/demo-bot.sh
fi
echo "Transport demo: reliable channel vs ENet on loopback (ratios ours/ENet)"
exec build/release/bench/bench_packudp_vs_enet --quick
