#!/usr/bin/env bash
# The tray of the real program on a private session bus without a
# StatusNotifierWatcher: the program logs that and keeps running, and since
# no icon shows it opens its main window although started by the log-on
# entry; its item answers a panel's questions, a left click raises the main
# window, and the menu's "Quit" ends the program with exit code 0.
#
#   tray_program_test.sh <zemblar-server>
set -euo pipefail
server=$1
export KAVRIN_ADVERTISE=off
for tool in Xvfb dbus-daemon busctl python3 xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: needs $tool"
    exit 77
  fi
done

work=$(mktemp -d)
procs=()
finish() {
  for p in "${procs[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*"
  echo "--- server.log"
  cat "$work/server.log" 2>/dev/null || true
  exit 1
}

# wait_for <seconds> <command...>: until the command succeeds.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

orphanless() { exec setpriv --pdeathsig KILL "$@"; }
command -v setpriv >/dev/null || orphanless() { exec "$@"; }

(orphanless Xvfb -displayfd 5 -nolisten tcp -screen 0 640x480x24 5>"$work/display" 2>/dev/null) &
procs+=($!)
(orphanless dbus-daemon --session --nofork --nopidfile --print-address=5 5>"$work/bus" 2>/dev/null) &
procs+=($!)
wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
wait_for 10 test -s "$work/bus" || fail "dbus-daemon did not start"
export DISPLAY=:$(head -n1 "$work/display")
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")

export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime XDG_SESSION_ID=tray
mkdir -p "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"port": %d}\n' "$port" >"$XDG_CONFIG_HOME/kavrin/server.json"

"$server" -v -autostart 2>"$work/server.log" &
pid=$!
procs+=($pid)
item=org.kde.StatusNotifierItem-$pid-1
bus() { busctl --address="$DBUS_SESSION_BUS_ADDRESS" "$@"; }

wait_for 30 grep -qF 'msg="kavrin Server ready"' "$work/server.log" || fail "the program did not start"
wait_for 30 grep -qF 'msg="tray: no StatusNotifierWatcher on the session bus' "$work/server.log" ||
  fail "no record of the missing watcher"
wait_for 30 grep -qF 'msg="tray: no icon shows; closing the main window ends kavrin"' "$work/server.log" ||
  fail "no record that no icon shows"
wait_for 30 xdotool search --name '^kavrin$' || fail "no icon, and no main window either"
title=$(bus get-property "$item" /StatusNotifierItem org.kde.StatusNotifierItem Title) || fail "no tray item $item"
[ "$title" = 's "kavrin Server"' ] || fail "title $title"

bus call "$item" /StatusNotifierItem org.kde.StatusNotifierItem Activate ii 0 0 || fail "Activate"
wait_for 30 xdotool search --name '^kavrin$' || fail "a left click did not show the main window"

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
