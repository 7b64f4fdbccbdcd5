#!/usr/bin/env bash
# Runs the input storm in a private Xvfb server on Qt's X11 platform, where the focus and keymap
# checks of the X11 build run too. Usage: storm_on_x11.sh STORM_PROGRAM
set -euo pipefail
storm=$1
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 200); do
  [[ -s "$dir/display" ]] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$dir/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[[ -s "$dir/display" ]] || { echo "Xvfb gave no display" >&2; exit 1; }
DISPLAY=:$(head -n1 "$dir/display") QT_QPA_PLATFORM=xcb \
  BELUTA_STORM_STEPS=${BELUTA_STORM_STEPS:-5000} "$storm"
