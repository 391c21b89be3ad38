#!/usr/bin/env bash
# The package test: builds the Debian package from the Release build, installs it with
# dpkg, starts the installed communityd, signs in with the installed roombot (its chat line
# must show) and with the installed roomclient (under Xvfb), checks that nothing was
# written outside the user's folders (HOME is a temporary folder), and removes the package
# again, leaving none of its files.
#
#   scripts/test-install.sh [BUILD_DIR]      (default build/release)
#
# Needs root for dpkg (CI runs as root); prints SKIP and succeeds otherwise. Prints
# "install test: passed" last when every check held.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
address=127.135.0.1

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP install test: installing a package with dpkg needs root (CI runs as root)"
  exit 0
fi
if dpkg-query -W -f='${Status}' roomclient 2>/dev/null | grep -q "install ok installed"; then
  echo "install test: a roomclient package is installed on this machine already; not replacing it" >&2
  exit 1
fi

fail() { echo "install test: $*" >&2; exit 1; }

cmake --build "$build" -j"${JOBS:-3}" >/dev/null
rm -f "$build"/roomclient_*.deb
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack did not build the package"
deb=$(ls "$build"/roomclient_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no package in $build"
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6webenginewidgets6 libssl3 libsqlite3-0 libavcodec59 libx264; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

tmp=$(mktemp -d /tmp/install-test.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if dpkg-query -W roomclient >/dev/null 2>&1; then dpkg --purge roomclient >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents"
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i failed"; }

# Everything in its standard place.
for f in /usr/bin/roombot /usr/bin/communityd /usr/lib/roomclient/roomclient /usr/lib/roomclient/avwizard \
         /usr/lib/roomclient/velmo_C.key /usr/lib/roomclient/Config.ini /usr/lib/roomclient/Skin/Skin.ini \
         /usr/lib/roomclient/Picture/Logo.png /usr/lib/roomclient/js/purify.min.js \
         /usr/share/applications/roomclient.desktop /usr/share/icons/hicolor/48x48/apps/roomclient.png \
         /usr/share/icons/hicolor/256x256/apps/roomclient.png \
         /usr/lib/systemd/system/communityd.service /usr/share/communityd/demo-site.sql; do
  [ -e "$f" ] || fail "missing $f"
done
# Man pages from the package's list (minimal systems tell dpkg to leave /usr/share/man out).
for f in /usr/share/man/man1/roomclient.1.gz /usr/share/man/man1/roombot.1.gz /usr/share/man/man1/communityd.1.gz; do
  grep -qx "$f" "$tmp/contents" || fail "the package lacks $f"
done
[ "$(readlink -f /usr/bin/roomclient)" = /usr/lib/roomclient/roomclient ] || fail "/usr/bin/roomclient does not lead to the application folder"
[ ! -e /usr/lib/roomclient/demo-site.sql ] || fail "the server's SQL is in the client's folder"
if systemd-analyze --help >/dev/null 2>&1; then
  # (Its Documentation= line is looked up with man, which a minimal system may lack.)
  systemd-analyze verify /usr/lib/systemd/system/communityd.service >"$tmp/verify.log" 2>&1 || true
  if grep -v -e "^$" -e "Command 'man " "$tmp/verify.log" | grep -q "communityd.service"; then
    cat "$tmp/verify.log" >&2; fail "the unit does not verify"
  fi
fi

# From here on nothing may be written outside the temporary home (and the server's own
# database and the temporary folder given to the programs).
touch "$tmp/marker"
mkdir -p "$tmp/home" "$tmp/tmpdir"
export HOME=$tmp/home TMPDIR=$tmp/tmpdir
unset XDG_CONFIG_HOME XDG_DATA_HOME

/usr/bin/communityd --address "$address" --db "$tmp/site.db" --seed /usr/share/communityd/demo-site.sql \
  --http-port 8080 2>"$tmp/communityd.log" &
server_pid=$!
for _ in $(seq 100); do grep -q "communityd: serving" "$tmp/communityd.log" && break; sleep 0.1; done
grep -q "communityd: serving" "$tmp/communityd.log" || { cat "$tmp/communityd.log" >&2; fail "the installed communityd did not start"; }

/usr/bin/roombot --server "$address" --user 10003 --password pass123 --room 1001 --say "安装好了" \
  --wait-ms 1500 >"$tmp/bot.log" 2>&1 || { cat "$tmp/bot.log" >&2; fail "the installed roombot failed"; }
grep -q "安装好了" "$tmp/bot.log" || { cat "$tmp/bot.log" >&2; fail "the chat line did not show"; }
echo "roombot: $(grep -m1 "安装好了" "$tmp/bot.log")"

# The installed client signs in (encoded ID and password digest, as a launcher passes them).
if command -v xvfb-run >/dev/null; then
  key() { /usr/lib/roomclient/velmo-serverlist --key "$1" "$2"; }
  export QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
  export VEL_CLIENT_TIMING=1 LANG=C.UTF-8
  : >"$tmp/client.log"
  # The client writes its process ID first, so that it alone is stopped and xvfb-run tidies up.
  xvfb-run -a -s "-screen 0 1280x800x24" sh -c 'echo $$ >"$0"; exec "$@"' "$tmp/client.pid" \
    timeout 60 /usr/bin/roomclient --server "$address" \
    "$(key plumtreehill 10003)" "$(key warbly "$(printf pass123 | md5sum | cut -d' ' -f1)")" \
    >>"$tmp/client.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 400); do grep -q "VEL_TIMING signed-in" "$tmp/client.log" && break; kill -0 $xvfb_pid 2>/dev/null || break; sleep 0.1; done
  grep -q "VEL_TIMING signed-in" "$tmp/client.log" || { cat "$tmp/client.log" >&2; fail "the installed roomclient did not sign in"; }
  sleep 1
  kill -TERM "$(cat "$tmp/client.pid")" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  for f in .config/roomclient/Config.ini .config/roomclient/Skin/Skin.ini .config/roomclient/LoginInfo.dat; do
    [ -e "$HOME/$f" ] || fail "the client's settings are not in the user's folder: ~/$f missing"
  done
  echo "roomclient: signed in; settings in ~/.config/roomclient ($(find "$HOME/.config/roomclient" -type f | wc -l) files)"
else
  echo "(no xvfb-run: the installed client was not started)"
fi

kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

# Nothing written outside the user's folders.
written=$(find /usr /etc /opt /var/lib -xdev -newer "$tmp/marker" \( -type f -o -type l \) \
          -not -path "/var/lib/dpkg/*" -not -path "/var/lib/apt/*" -not -path "/var/lib/systemd/*" 2>/dev/null || true)
[ -z "$written" ] || fail "written outside the user's folders: $written"
left=$(find "$TMPDIR" -mindepth 1 -not -path "$TMPDIR/runtime-*" 2>/dev/null | head -5 || true)
[ -z "$left" ] || fail "left in the temporary folder: $left"
dpkg --verify roomclient || fail "installed files changed"

dpkg -r roomclient >"$tmp/dpkg-r.log" 2>&1 || { cat "$tmp/dpkg-r.log" >&2; fail "dpkg -r failed"; }
while read -r f; do
  case "$f" in */) continue ;; esac
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "left after removal: $f"
done <"$tmp/contents"
[ ! -e /usr/lib/roomclient ] || fail "left after removal: /usr/lib/roomclient"
# The package has maintainer scripts, so dpkg keeps its record until it is purged.
dpkg --purge roomclient >/dev/null 2>&1 || fail "dpkg --purge failed"
echo "install test: passed"
