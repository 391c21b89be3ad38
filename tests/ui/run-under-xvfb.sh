#!/usr/bin/env bash
# Runs a GUI test program on a private Xvfb display (xvfb-run picks a free one). The tests
# run as root in CI, so Qt WebEngine's sandbox is off; no GPU is used.
set -euo pipefail
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
export QTWEBENGINE_DISABLE_SANDBOX=1
export QT_QPA_PLATFORM=xcb
export LANG=${LANG:-C.UTF-8}
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
