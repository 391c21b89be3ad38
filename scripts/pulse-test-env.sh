#!/usr/bin/env bash
# Runs a command against a private PulseAudio daemon that lives only as long as the command.
#
#   scripts/pulse-test-env.sh [--sine HZ | --no-source] [--no-sink] [--] COMMAND [ARGS...]
#
# The daemon gets its own temporary folder (runtime path, state, socket), loads only:
#   - module-native-protocol-unix on <tmp>/native (anonymous access),
#   - module-null-sink "room_test_sink" (16000 Hz mono) as the default sink (unless --no-sink),
#   - module-sine-source "room_test_sine" (16000 Hz, HZ, default 1000) as the default source
#     (unless --no-source).
# The command runs with PULSE_SERVER, PULSE_RUNTIME_PATH and PULSE_CLIENTCONFIG pointing at
# it (autospawn off, so no client ever reaches another daemon), plus
#   ROOM_PULSE_SINK, ROOM_PULSE_MONITOR, ROOM_PULSE_SOURCE, ROOM_PULSE_SINE_HZ
# describing what was loaded. When the daemon cannot start, the command still runs, with
# ROOM_PULSE_UNAVAILABLE set to the reason, so that tests can report themselves skipped.
# Every run is independent (several may run at once); the daemon is stopped and the folder
# removed when the command ends, also on failure or interruption. Exit status: the command's.
set -uo pipefail

sine_hz=1000
with_source=1
with_sink=1
while [ $# -gt 0 ]; do
  case "$1" in
    --sine) sine_hz="$2"; shift 2 ;;
    --no-source) with_source=0; shift ;;
    --no-sink) with_sink=0; shift ;;
    --) shift; break ;;
    -*) echo "pulse-test-env: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--sine HZ | --no-source] [--no-sink] [--] COMMAND [ARGS...]" >&2
  exit 2
fi
case "$sine_hz" in ''|*[!0-9]*) echo "pulse-test-env: --sine needs a whole number of Hz" >&2; exit 2 ;; esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/room-pulse.XXXXXXXX") || exit 1
daemon_pid=
watch_pid=
cleanup() {
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$dir/run" "$dir/state" "$dir/home"
socket="$dir/native"

{
  echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$socket"
  if [ $with_sink -eq 1 ]; then
    echo "load-module module-null-sink sink_name=room_test_sink rate=16000 channels=1"
    echo "set-default-sink room_test_sink"
  fi
  if [ $with_source -eq 1 ]; then
    echo "load-module module-sine-source source_name=room_test_sine rate=16000 frequency=$sine_hz"
    echo "set-default-source room_test_sine"
  fi
} > "$dir/default.pa"
# The server admits anonymous clients; the cookie only spares clients a warning about a
# missing one.
head -c 256 /dev/urandom > "$dir/cookie"
printf 'autospawn = no\ndefault-server = unix:%s\ncookie-file = %s\n' "$socket" "$dir/cookie" > "$dir/client.conf"

reason=
if ! command -v pulseaudio >/dev/null 2>&1; then
  reason="pulseaudio is not installed"
elif ! command -v pactl >/dev/null 2>&1; then
  reason="pactl (pulseaudio-utils) is not installed"
else
  # -n: no default script; --system=no with its own HOME and runtime folder works as root too
  # (the daemon only warns). Realtime and high priority are off: they need rtkit over D-Bus.
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR="$dir/run" \
  PULSE_RUNTIME_PATH="$dir/run" PULSE_STATE_PATH="$dir/state" \
    pulseaudio --daemonize=no --system=no --exit-idle-time=-1 -n -F "$dir/default.pa" \
      --use-pid-file=no --disallow-exit --realtime=no --high-priority=no \
      --log-target=stderr --log-level=warning </dev/null >"$dir/daemon.log" 2>&1 &
  daemon_pid=$!
  # Should this script be killed outright (no trap runs), the watcher still ends the daemon.
  script_pid=$$
  ( while kill -0 "$script_pid" 2>/dev/null; do sleep 1; done
    kill -KILL "$daemon_pid" 2>/dev/null; rm -rf "$dir" ) </dev/null >/dev/null 2>&1 &
  watch_pid=$!
  ready=0
  for _ in $(seq 1 100); do # up to 10 s
    if ! kill -0 "$daemon_pid" 2>/dev/null; then break; fi
    if PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$dir/client.conf" pactl info >/dev/null 2>&1; then
      ready=1; break
    fi
    sleep 0.1
  done
  if [ $ready -eq 0 ]; then
    last=$(grep -E '^E:' "$dir/daemon.log" | tail -n 2 | tr '\n' ' ')
    [ -z "$last" ] && last=$(tail -n 2 "$dir/daemon.log" | tr '\n' ' ')
    if kill -0 "$daemon_pid" 2>/dev/null; then
      reason="pulseaudio did not answer within 10 s: $last"
    else
      reason="pulseaudio exited at start: $last"
    fi
  fi
fi

export PULSE_SERVER="unix:$socket"
export PULSE_RUNTIME_PATH="$dir/run"
export PULSE_CLIENTCONFIG="$dir/client.conf"
export ROOM_PULSE_SINE_HZ="$sine_hz"
if [ $with_sink -eq 1 ]; then
  export ROOM_PULSE_SINK=room_test_sink ROOM_PULSE_MONITOR=room_test_sink.monitor
else
  unset ROOM_PULSE_SINK ROOM_PULSE_MONITOR
fi
if [ $with_source -eq 1 ]; then export ROOM_PULSE_SOURCE=room_test_sine; else unset ROOM_PULSE_SOURCE; fi
if [ -n "$reason" ]; then
  export ROOM_PULSE_UNAVAILABLE="$reason"
  echo "pulse-test-env: $reason" >&2
else
  unset ROOM_PULSE_UNAVAILABLE
fi

"$@"
status=$?
exit $status
