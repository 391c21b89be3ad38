#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent and
# quiet: when everything is present it does nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev lld
  libssl-dev libgtest-dev libgmock-dev libbenchmark-dev libenet-dev libsqlite3-dev libcpp-httplib-dev
  libavcodec-dev libavutil-dev libavformat-dev libswscale-dev libx264-dev libv4l-dev libsodium-dev
  libpcre2-dev libpugixml-dev ffmpeg
  libgumbo-dev
  dpkg-dev file man-db
  espeak-ng sox python3 socat
  qt6-base-dev qt6-multimedia-dev pulseaudio pulseaudio-utils libpulse-dev
  qt6-webengine-dev qt6-webchannel-dev qt6-translations-l10n libgl1-mesa-dev xvfb xauth fonts-noto-cjk imagemagick
  dbus-daemon
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
