#!/usr/bin/env bash
# The tray of the real program on a private session bus without a
# StatusNotifierWatcher: the program logs that and keeps running, and since
# no icon shows it opens its main window although started by the log-on
# entry; its item answers a panel's questions, a left click raises the main
# window, and the menu's "Quit" ends the program with exit code 0.
#
#   tray_program_test.sh <zemblar-server>
server=$1
source "$(dirname "$0")/../../../tests/program/lib.sh"
need_tools Xvfb dbus-daemon busctl python3 xdotool
make_work

start_xvfb
(orphanless dbus-daemon --session --nofork --nopidfile --print-address=5 5>"$work/bus" 2>/dev/null) &
procs+=($!)
wait_until 30 "dbus-daemon did not start" test -s "$work/bus"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")

private_home
export XDG_SESSION_ID=tray
use_free_port

"$server" -v -autostart 2>"$work/server.log" &
pid=$!
procs+=($pid)
item=org.kde.StatusNotifierItem-$pid-1
bus() { busctl --address="$DBUS_SESSION_BUS_ADDRESS" "$@"; }

wait_ready "$work/server.log" "$pid"
wait_until 30 "no record of the missing watcher" \
  grep -qF 'msg="tray: no StatusNotifierWatcher on the session bus' "$work/server.log"
wait_until 30 "no record that no icon shows" \
  grep -qF 'msg="tray: no icon shows; closing the main window ends kavrin"' "$work/server.log"
wait_until 30 "no icon, and no main window either" xdotool search --name '^kavrin$'
title=$(bus get-property "$item" /StatusNotifierItem org.kde.StatusNotifierItem Title) || fail "no tray item $item"
[ "$title" = 's "kavrin Server"' ] || fail "title $title"

bus call "$item" /StatusNotifierItem org.kde.StatusNotifierItem Activate ii 0 0 || fail "Activate"
wait_until 30 "a left click did not show the main window" xdotool search --name '^kavrin$'

bus call "$item" /MenuBar com.canonical.dbusmenu Event isvu 3 clicked s "" 0 || fail "Quit"
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program still runs after Quit"
rc=0
wait "$pid" || rc=$?
[ "$rc" = 0 ] || fail "exit code $rc"
grep -qF 'msg="quit requested"' "$work/server.log" || fail "no quit request"
echo "ok"
