#!/usr/bin/env bash
# Runs a test program on an X server of its own, so that tests that draw,
# move the pointer or act as the window manager never meet another test's
# windows: an Xvfb on a free display (it names the number it took through
# -displayfd). The program then replaces this script in the same process,
# and the kernel ends the Xvfb when that process ends, however it ends
# (returns, crashes, or is killed at a time limit).
#
#   own_display.sh <program> [args...]
#
# KAVRIN_XVFB_SCREEN sets screen 0 ("WxHxDepth", default 1920x1080x24).
set -uo pipefail

# Listing a program's tests needs no display.
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done

screen=${KAVRIN_XVFB_SCREEN:-1920x1080x24}
display=""
for attempt in 1 2; do
  # setpriv asks for SIGTERM at the death of its parent, this process (the
  # test program once exec'd), then becomes Xvfb; the pipe carries the number.
  exec {numbers}< <(exec setpriv --pdeathsig TERM \
    Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 "$screen" 2>/dev/null </dev/null)
  xvfb=$!
  read -r -t 20 -u "$numbers" display
  exec {numbers}<&-
  [ -n "$display" ] && break
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
done
if [ -z "$display" ]; then
  echo "own_display.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display"
exec "$@"
