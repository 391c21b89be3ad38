#!/usr/bin/env bash
# The graphical demo: communityd with the demo site on 127.0.0.1 (database in a temporary
# folder) and roomclient with its server list pointing there.
#
#   scripts/demo-client.sh [BUILD_DIR] [roomclient arguments ...]
#
# BUILD_DIR defaults to build/release. Demo accounts (ID / password):
#   10000/owner123 (阿福, owner of every room), 10001/admin123 (小雪, site administrator),
#   10002/vip123 (小龙), 10003/pass123 (小明), 10004/pass123 (小红), 10005/pass123 (小刚);
#   the tourist button signs in without an account. Room 1003 has the password 8888.
# Needs a display (DISPLAY or WAYLAND_DISPLAY); run it from a desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if [ $# -gt 0 ] && [ -d "$1" ]; then build=$1; shift; fi
bin=$build/bin
for p in communityd roomclient velmo-serverlist velmo_C.key; do
  [ -e "$bin/$p" ] || { echo "missing $bin/$p (build first: cmake --build $build)" >&2; exit 1; }
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: start it from a desktop session (or under xvfb-run)" >&2
  exit 1
fi

tmp=$(mktemp -d /tmp/demo-client.XXXXXX)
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
  2>"$tmp/communityd.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q "communityd: serving" "$tmp/communityd.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/communityd.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "communityd: serving" "$tmp/communityd.log" || { echo "communityd did not start" >&2; exit 1; }
echo "communityd on 127.0.0.1 (hall 23456, web http://127.0.0.1:8080/hall); log: $tmp/communityd.log"

"$bin/velmo-serverlist" -o "$tmp/serverlist.txt" 127.0.0.1
# Qt WebEngine refuses its sandbox when run as root.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox}"
fi
# roomclient restarts itself on "switch account": keep the demo up until it is closed for good.
VEL_SERVER_LIST="$tmp/serverlist.txt" "$bin/roomclient" "$@"
while pgrep -x roomclient >/dev/null 2>&1; do sleep 1; done
