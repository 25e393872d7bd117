#!/usr/bin/env bash
# Starts the shell from a build folder; under Xvfb when there is no display.
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bin/vorn-suite-shell"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting Vorn Suite under Xvfb (virtual screen 1920x1080)."
  echo "Stop it with Ctrl+C. Screenshot: DISPLAY=\$(cat $BUILD/xvfb-display) import -window root shot.png"
  for n in $(seq 90 120); do [ -e "/tmp/.X11-unix/X$n" ] || { DISP=":$n"; break; }; done
  Xvfb "$DISP" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB=$!
  trap 'kill $XVFB 2>/dev/null' EXIT
  echo "$DISP" > "$BUILD/xvfb-display"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISP#:}" ] && break; sleep 0.1; done
  export DISPLAY=$DISP
  "$BIN" "${@:2}"
else
  exec "$BIN" "${@:2}"
fi
