#!/bin/bash
# Idle cost: the CPU share of an idle communityd and of an idle roombot signed in and
# sitting in a room, over 30 s (utime + stime from /proc/PID/stat).
#   bench/idle_cost.sh [BUILD/bin] [SECONDS]
set -euo pipefail
BIN=${1:-$(dirname "$0")/../build/release/bin}
SECS=${2:-30}
SEED=$(cd "$(dirname "$0")/.." && pwd)/data/demo-site.sql
ADDR=127.220.5.1
DIR=$(mktemp -d)
trap 'kill $BOT $SRV 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$DIR"' EXIT
"$BIN/communityd" --address $ADDR --db "$DIR/site.db" --seed "$SEED" --http-port 18225 2>"$DIR/server.log" &
SRV=$!
sleep 1
"$BIN/roombot" --server $ADDR --user 10003 --password pass123 --room 1001 --wait-ms $(( (SECS + 10) * 1000 )) \
    >"$DIR/bot.log" 2>&1 &
BOT=$!
sleep 3 # sign-in and entry done
ticks() { awk '{print $14 + $15}' /proc/$1/stat; }
HZ=$(getconf CLK_TCK)
s0=$(ticks $SRV); b0=$(ticks $BOT)
sleep "$SECS"
s1=$(ticks $SRV); b1=$(ticks $BOT)
grep -q 'joined 1001' "$DIR/bot.log" || { echo "roombot did not join:"; cat "$DIR/bot.log"; exit 1; }
awk -v s=$((s1 - s0)) -v b=$((b1 - b0)) -v hz="$HZ" -v t="$SECS" 'BEGIN {
    printf "idle over %d s: communityd %.2f%% of a core, roombot (in a room) %.2f%% of a core\n", t, 100 * s / hz / t, 100 * b / hz / t }'
