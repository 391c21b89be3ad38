#!/usr/bin/env bash
# The demo that runs until the graphical client exists: communityd with the demo site on
# 127.0.0.1 (database in a temporary folder) and an interactive roombot signed in to it.
#
#   scripts/demo-bot.sh [BUILD_DIR] [roombot options ...]
#
# BUILD_DIR defaults to build/release. Without roombot options the bot signs in as 小明
# (10003 / pass123) and enters 欢乐大厅 (1001). Then type commands, one per line:
#   say TEXT | whisper ID TEXT | funword ID N | dice | notice TEXT | enter ROOM [PW] | leave | quit
# Other demo accounts: 10000/owner123 (owner), 10001/admin123, 10002/vip123, 10004/pass123.
# Operator commands reach the server through its socket (path printed below), e.g.
#   echo 'announce 1001 今晚八点有演唱会' | socat - UNIX-CONNECT:$SOCKET
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if [ $# -gt 0 ] && [ -d "$1" ]; then build=$1; shift; fi
bin=$build/bin
for p in communityd roombot; do
  [ -x "$bin/$p" ] || { echo "missing $bin/$p (build first)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/demo-bot.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

"$bin/communityd" --address 127.0.0.1 --db "$tmp/site.db" --seed data/demo-site.sql --http-port 8080 \
  --admin-socket "$tmp/admin.sock" 2>"$tmp/communityd.log" &
server_pid=$!
for _ in $(seq 50); do
  grep -q "communityd: serving" "$tmp/communityd.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/communityd.log" >&2; exit 1; }
  sleep 0.1
done
echo "communityd on 127.0.0.1 (hall 23456, web http://127.0.0.1:8080/hall); log $tmp/communityd.log"
echo "operator socket: $tmp/admin.sock"
echo "commands: say TEXT | whisper ID TEXT | funword ID N | dice | notice TEXT | enter ROOM [PW] | leave | quit"

if [ $# -eq 0 ]; then
  set -- --user 10003 --password pass123 --room 1001
fi
"$bin/roombot" --server 127.0.0.1 "$@" --script -
