#!/usr/bin/env bash
# Screenshots of the client under Xvfb, into build/screenshots/: the login window, the hall
# window with the hall page (two skins), and a room window in both layouts. Starts its own
# communityd with the demo site on a loopback address and signs in on the command line.
#
#   tools/screenshots.sh [BUILD_DIR]        (default build/h-gui; needs roomclient, communityd,
#                                            velmo-serverlist and velmo_C.key built there)
# Environment: SHOT_ADDRESS (default 127.61.0.1), SHOT_WAIT seconds after a window is ready (2).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/h-gui}
bin=$build/bin
out=build/screenshots
address=${SHOT_ADDRESS:-127.61.0.1}
settle=${SHOT_WAIT:-2}
for p in roomclient communityd velmo-serverlist velmo_C.key; do
  [ -e "$bin/$p" ] || { echo "missing $bin/$p (build first)" >&2; exit 1; }
done
command -v Xvfb >/dev/null && command -v import >/dev/null || { echo "needs xvfb and imagemagick" >&2; exit 1; }

mkdir -p "$out"
tmp=$(mktemp -d /tmp/shots.XXXXXX)
app=$tmp/app
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# A private application folder: the client writes per-user folders and settings there.
mkdir -p "$app"
cp -r "$bin/." "$app/"
touch "$app/portable"   # the copy keeps its settings to itself
rm -f "$app/communityd"
"$bin/velmo-serverlist" -o "$app/serverlist.txt" "$address"

"$bin/communityd" --address "$address" --db "$tmp/site.db" --seed data/demo-site.sql --http-port 8080 \
  2>"$tmp/communityd.log" &
pids+=($!)
for _ in $(seq 100); do grep -q "communityd: serving" "$tmp/communityd.log" && break; sleep 0.1; done
grep -q "communityd: serving" "$tmp/communityd.log" || { cat "$tmp/communityd.log" >&2; exit 1; }

display=
for n in $(seq 91 140); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=$n; break; }
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 1; }
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu" QTWEBENGINE_DISABLE_SANDBOX=1
export VEL_CLIENT_TIMING=1 QT_QPA_PLATFORM=xcb LANG=C.UTF-8

encode() { "$bin/velmo-serverlist" --key "$1" "$2"; }
digest() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }

# shot NAME EVENT [roomclient args...]: starts the client, waits for the timing mark EVENT,
# lets it settle, captures the screen trimmed to the windows, ends the client.
shot() {
  local name=$1 event=$2
  shift 2
  "$app/roomclient" "$@" 2>"$tmp/$name.log" &
  local pid=$!
  local ok=
  for _ in $(seq 300); do
    grep -q "VEL_TIMING $event" "$tmp/$name.log" && { ok=1; break; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ok" ]; then
    echo "$name: no '$event' from the client" >&2
    tail -20 "$tmp/$name.log" >&2
  else
    sleep "$settle"
    import -display "$DISPLAY" -window root "$tmp/$name.png"
    convert "$tmp/$name.png" -trim +repage "$out/$name.png"
    echo "wrote $out/$name.png"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

user_args() { echo "$(encode plumtreehill "$1") $(encode warbly "$(digest "$2")")"; }
set_layout() {
  mkdir -p "$app/$1"
  printf '[Set]\r\nRoomLayout=%s\r\n' "$2" >"$app/$1/Config.ini"
}
set_skin() { sed -i "s/^SkinIndex=.*/SkinIndex=$1\r/" "$app/Skin/Skin.ini"; }

shot login login-shown
# shellcheck disable=SC2046
shot hall hall-page-loaded $(user_args 10003 pass123)
set_skin 2
# shellcheck disable=SC2046
shot hall-dark hall-page-loaded $(user_args 10002 vip123)
set_skin 0
set_layout 10004 1
# shellcheck disable=SC2046
VEL_CLIENT_AUTOROOMS=1001 shot room-layout1 room-opened $(user_args 10004 pass123)
set_layout 10005 0
# shellcheck disable=SC2046
VEL_CLIENT_AUTOROOMS=1001 shot room-layout0 room-opened $(user_args 10005 pass123)
