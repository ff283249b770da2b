#!/usr/bin/env bash
# A phone in pencil mode, with no screen stream, points at its captured
# monitor while that monitor is moved: its next absolute position lands on
# the monitor where it now is. The X screen is split into two RandR monitors
# with xrandr; the phone captures the right one, set lower after the first
# position. Its first position is the monitor's top-left pixel, the second
# its bottom-right pixel.
#
#   placement_test.sh <zemblar-server> <kavrin-simdevice>
#
# Run it under tests/xvfb/own_display.sh with a 3200x1200 screen; without a
# display, xrandr or xdotool the test is skipped (exit 77).
server=$1
sim=$2
source "$(dirname "$0")/lib.sh"
need_display
need_tools xrandr xdotool
make_work
private_home
use_free_port
log=$work/server.log
printf '{"port": %d, "capture_display": "RIGHT"}\n' "$port" >"$XDG_CONFIG_HOME/kavrin/server.json"

xrandr --setmonitor LEFT 1920/480x1080/270+0+0 screen >/dev/null || fail "xrandr could not set LEFT"
xrandr --setmonitor RIGHT 1280/320x1024/256+1920+0 none >/dev/null || fail "xrandr could not set RIGHT"

out=$("$sim" pair phone 2>&1) || fail "pairing: $out"
"$server" >"$log" 2>&1 &
pid=$!
procs+=("$pid")
wait_ready "$log" "$pid"

# MOVE_ABS: opcode 0x1B, x and y little-endian.
move() { printf '1B%02X%02X%02X%02X' $(($1 & 255)) $(($1 >> 8)) $(($2 & 255)) $(($2 >> 8)); }
first=(mode 3 await "$work/go1")
# Sent again while the capture backend is being handed to the device server.
for _ in $(seq 1 40); do first+=(send "$(move 0 0)" wait 150); done
"$sim" connect "127.0.0.1:$port" "${first[@]}" await "$work/go2" send "$(move 65535 65535)" wait 500 \
  >"$work/phone.log" 2>&1 &
phone=$!
procs+=("$phone")

captured() { grep -qF 'msg="screen: capture backend ready (lazy init)"' "$log"; }
wait_until 60 "no capture backend for the phone in pencil mode" captured
grep -q 'msg="streamer started"' "$log" && fail "a stream started; the test is about placement without one"
touch "$work/go1"
pointer_at() { [ "$(xdotool getmouselocation | cut -d' ' -f1-2)" = "x:$1 y:$2" ]; }
wait_until 30 "the first position did not land on RIGHT's top-left pixel (1920, 0)" pointer_at 1920 0

# Re-laid out as X11 does it: a delete and an add.
xrandr --delmonitor RIGHT >/dev/null || fail "xrandr could not delete RIGHT"
xrandr --setmonitor RIGHT 1280/320x1024/256+1920+77 none >/dev/null || fail "xrandr could not add RIGHT again"
touch "$work/go2"
wait_until 30 "after RIGHT moved down by 77, its bottom-right pixel is (3199, 1100); the pointer is at $(xdotool getmouselocation)" \
  pointer_at 3199 1100
grep -q 'msg="streamer started"' "$log" && fail "a stream started; the test is about placement without one"
echo "PASS: the phone's positions followed the moved monitor"
