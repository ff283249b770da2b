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
server=$1
case=$2
source "$(dirname "$0")/../../../tests/program/lib.sh"
need_tools python3 xdotool
need_display
make_work
private_home
use_free_port

case $case in
  other-session) first_session=(XDG_SESSION_ID=c1) second_session=(XDG_SESSION_ID=c2) ;;
  no-session) first_session=(-u XDG_SESSION_ID) second_session=(-u XDG_SESSION_ID) ;;
  *) fail "unknown case $case" ;;
esac

env "${first_session[@]}" "$server" -autostart >"$work/first.log" 2>&1 &
first=$!
procs+=("$first")
wait_ready "$work/first.log" "$first"
grep -qF 'a later start of kavrin cannot reach this one' "$work/first.log" && fail "the first start does not listen"

set +e
timeout 30 env "${second_session[@]}" "$server" >"$work/second.log" 2>&1
code=$?
set -e
[ $code -eq 0 ] || fail "the second start ended with $code (124: still running after 30 s)"
grep -qF 'msg="kavrin is already running; asked it to show its window, exiting"' "$work/second.log" ||
  fail "the second start did not reach the first"
wait_until 30 "the first start heard no request" \
  grep -qF 'msg="a later start of kavrin asked for the main window"' "$work/first.log"
wait_until 30 "the main window did not come up" xdotool search --onlyvisible --name '^kavrin$'

kill -INT "$first"
rc=0
wait "$first" || rc=$?
forget "$first"
[ $rc -eq 0 ] || fail "the first start ended with $rc"
echo "PASS: $case"
