#!/usr/bin/env bash
# A second start of the real program reaches the running one whatever login
# session either belongs to: the first is started as the log-on entry starts
# it, the second asks it for its main window, which is up, and ends with
# exit code 0. (Without a tray icon, as here, a log-on start opens its
# window itself, so the window alone does not tell that the request came.)
#
#   instance_sessions_program_test.sh <zemblar-server> <case>
#
# Cases: other-session (the two starts name different sessions), no-session
# (neither has XDG_SESSION_ID, as under a service manager; this machine has
# no logind to ask). Runs on an X server of its own (DISPLAY set).
set -euo pipefail
server=$1
case=$2
export KAVRIN_ADVERTISE=off
for tool in python3 xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: needs $tool"
    exit 77
  fi
done
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display"; exit 77; }

work=$(mktemp -d)
first=""
finish() {
  if [ -n "$first" ]; then
    kill -KILL "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    echo "--- $(basename "$f")"
    cat "$f"
  done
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

export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"port": %d}\n' "$port" >"$XDG_CONFIG_HOME/kavrin/server.json"

case $case in
  other-session) first_session=(XDG_SESSION_ID=c1) second_session=(XDG_SESSION_ID=c2) ;;
  no-session) first_session=(-u XDG_SESSION_ID) second_session=(-u XDG_SESSION_ID) ;;
  *) fail "unknown case $case" ;;
esac

env "${first_session[@]}" "$server" -autostart >"$work/first.log" 2>&1 &
first=$!
wait_for 60 grep -qF 'msg="kavrin Server ready"' "$work/first.log" || fail "the first start did not come up"
grep -qF 'a later start of kavrin cannot reach this one' "$work/first.log" && fail "the first start does not listen"

set +e
timeout 30 env "${second_session[@]}" "$server" >"$work/second.log" 2>&1
code=$?
set -e
[ $code -eq 0 ] || fail "the second start ended with $code (124: still running after 30 s)"
grep -qF 'msg="kavrin is already running; asked it to show its window, exiting"' "$work/second.log" ||
  fail "the second start did not reach the first"
wait_for 10 grep -qF 'msg="a later start of kavrin asked for the main window"' "$work/first.log" ||
  fail "the first start heard no request"
wait_for 30 xdotool search --onlyvisible --name '^kavrin$' || fail "the main window did not come up"

kill -INT "$first"
rc=0
wait "$first" || rc=$?
first=""
[ $rc -eq 0 ] || fail "the first start ended with $rc"
echo "PASS: $case"
