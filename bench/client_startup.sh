#!/usr/bin/env bash
# Start-up figures of roomclient under Xvfb against communityd with the demo site:
#   - process start to the login window shown (median of RUNS),
#   - sign-in (hall window created, command-line sign-in) to the hall page loaded (median),
#   - peak memory (VmHWM) of the client process, and of its web engine helper processes,
#     with one room open and with three rooms open.
# The client prints its timing marks when VEL_CLIENT_TIMING is set.
#
#   bench/client_startup.sh [BUILD_DIR]    (default build/release; RUNS=5, BENCH_ADDRESS)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$build/bin
runs=${RUNS:-5}
address=${BENCH_ADDRESS:-127.62.0.1}
for p in roomclient communityd velmo-serverlist velmo_C.key; do
  [ -e "$bin/$p" ] || { echo "missing $bin/$p (build first)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/bench-client.XXXXXX)
app=$tmp/app
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

mkdir -p "$app"
cp -r "$bin/." "$app/"
touch "$app/portable"   # the copy keeps its settings to itself
rm -f "$app/communityd"
"$bin/velmo-serverlist" -o "$app/serverlist.txt" "$address"
"$bin/communityd" --address "$address" --db "$tmp/site.db" --seed data/demo-site.sql --http-port 8080 \
  2>"$tmp/communityd.log" &
pids+=($!)
for _ in $(seq 100); do grep -q "communityd: serving" "$tmp/communityd.log" && break; sleep 0.1; done

display=
for n in $(seq 141 190); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=$n; break; }
done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 VEL_CLIENT_TIMING=1
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu" QTWEBENGINE_DISABLE_SANDBOX=1

now_ms() { date +%s%3N; }
mark() { grep -m1 "VEL_TIMING $2 " "$1" | awk '{print $3}'; }
wait_mark() { # LOG EVENT COUNT PID
  for _ in $(seq 400); do
    local c
    c=$(grep -c "VEL_TIMING $2 " "$1" 2>/dev/null || true)
    [ "${c:-0}" -ge "$3" ] && return 0
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
children_hwm() { # sum of VmHWM of every descendant (the web engine processes)
  local total=0 c
  for c in $(pgrep -P "$1" 2>/dev/null); do
    total=$((total + $(hwm "$c") + $(children_hwm "$c")))
  done
  echo "$total"
}
args_for() { echo "$("$bin/velmo-serverlist" --key plumtreehill "$1") $("$bin/velmo-serverlist" --key warbly "$(printf '%s' "$2" | md5sum | cut -d' ' -f1)")"; }

login_times=()
for i in $(seq "$runs"); do
  t0=$(now_ms)
  "$app/roomclient" 2>"$tmp/login$i.log" &
  pid=$!
  wait_mark "$tmp/login$i.log" login-shown 1 "$pid" && login_times+=($(( $(mark "$tmp/login$i.log" login-shown) - t0 )))
  stop "$pid"
done

hall_times=()
users=(10003 10004 10005 10002 10000)
pwds=(pass123 pass123 pass123 vip123 owner123)
for i in $(seq "$runs"); do
  k=$(( (i - 1) % 5 ))
  # shellcheck disable=SC2046
  "$app/roomclient" $(args_for "${users[$k]}" "${pwds[$k]}") 2>"$tmp/hall$i.log" &
  pid=$!
  if wait_mark "$tmp/hall$i.log" hall-page-loaded 1 "$pid"; then
    hall_times+=($(( $(mark "$tmp/hall$i.log" hall-page-loaded) - $(mark "$tmp/hall$i.log" signin-start) )))
  fi
  stop "$pid"
done

memory() { # ROOMS USER PASSWORD
  local n
  n=$(echo "$1" | tr ',' '\n' | wc -l)
  # shellcheck disable=SC2046
  VEL_CLIENT_AUTOROOMS=$1 "$app/roomclient" $(args_for "$2" "$3") 2>"$tmp/mem$n.log" &
  local pid=$!
  if wait_mark "$tmp/mem$n.log" room-opened "$n" "$pid"; then
    sleep 2
    echo "$(hwm "$pid") $(children_hwm "$pid") $(grep -c 'VEL_TIMING room-opened ' "$tmp/mem$n.log")"
  else
    echo "0 0 0"
  fi
  stop "$pid"
}
read -r one_main one_web one_open < <(memory 1001 10001 admin123)
read -r three_main three_web three_open < <(memory 1001,1004,1005 10002 vip123)

echo "roomclient start-up ($runs runs, Xvfb, communityd on $address)"
echo "  process start -> login window shown:   median $(printf '%s\n' "${login_times[@]}" | median) ms  (${login_times[*]})"
echo "  sign-in -> hall page loaded:           median $(printf '%s\n' "${hall_times[@]}" | median) ms  (${hall_times[*]})"
echo "  peak memory, $one_open room open:    client VmHWM $((one_main / 1024)) MiB, web engine processes $((one_web / 1024)) MiB"
echo "  peak memory, $three_open rooms open:   client VmHWM $((three_main / 1024)) MiB, web engine processes $((three_web / 1024)) MiB"
