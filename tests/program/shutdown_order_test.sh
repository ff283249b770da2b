#!/usr/bin/env bash
# The program stopped while a paired phone is connected and watches the
# screen in pencil mode, so that a capture runs: on SIGTERM it logs its
# shutdown, lets the phone go as it stops listening, stops the capture, logs
# that the shutdown is complete as its last record, and exits with code 0. Its threads that were never joined (signal waits,
# window threads) outlive the objects they reach only if the program keeps
# those until the process ends: a sanitizer build reports a use after free
# here otherwise, and a plain one may crash.
#
#   shutdown_order_test.sh <zemblar-server> <kavrin-simdevice>
#
# The server's input and the capture need $DISPLAY (run it under
# tests/xvfb/own_display.sh; without one the test is skipped: exit 77).
server=$1
sim=$2
source "$(dirname "$0")/lib.sh"
need_display
make_work
export XDG_CONFIG_HOME=$work
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
log=$work/server.log
show_logs() {
  echo "--- phone output"
  cat "$work/phone" 2>/dev/null || true
  echo "--- server output"
  cat "$log" 2>/dev/null || true
}

out=$("$sim" pair phone 2>&1) || fail "pairing: $out"
set_free_port "$work/kavrin/server.json"
[ -n "$port" ] || fail "no port"

"$server" >"$log" 2>&1 &
pid=$!
procs+=("$pid")
wait_ready "$log" "$pid"

# The phone enters pencil mode and watches a tile for longer than the test
# runs: the screen capture starts for it and streams until the stop.
"$sim" connect "127.0.0.1:$port" mode 3 watch 0 1 1 1 screen 120000 >"$work/phone" 2>&1 &
phone=$!
procs+=("$phone")
streaming() {
  grep -q 'msg="device connected"' "$log" && grep -q 'msg="streamer started"' "$log" &&
    grep -Eq '^screen [0-9]+x[0-9]+, ' "$work/phone"
}
wait_until 60 "the phone's screen stream did not start" streaming
kill -0 "$phone" 2>/dev/null || fail "the phone ended before the stop"

kill -TERM "$pid"
stopped() { ! kill -0 "$pid" 2>/dev/null; }
wait_until 60 "no orderly stop after SIGTERM" stopped
rc=0
wait "$pid" || rc=$?
forget "$pid"
[ "$rc" -eq 0 ] || fail "exit code $rc after SIGTERM, want 0"

# record_line <message>: the line of the first record with that message, or
# nothing.
record_line() {
  grep -n "msg=\"$1\"" "$log" | head -n 1 | cut -d: -f1
}
begin=$(record_line "shutting down")
end=$(record_line "shutdown complete")
[ -n "$begin" ] || fail "no record \"shutting down\""
[ -n "$end" ] || fail "no record \"shutdown complete\""
# Each between the start of the stop and its end; the phone is let go before
# listening has stopped. The capture stops when its last watcher goes or with
# the program's parts, whichever comes first.
for msg in "device disconnected" "screen: capture stopped" "server stopped listening"; do
  n=$(record_line "$msg")
  [ -n "$n" ] || fail "no record \"$msg\""
  [ "$begin" -lt "$n" ] && [ "$n" -lt "$end" ] ||
    fail "\"$msg\" is not between \"shutting down\" and \"shutdown complete\""
done
[ "$(record_line "device disconnected")" -lt "$(record_line "server stopped listening")" ] ||
  fail "\"device disconnected\" after \"server stopped listening\""
# Nothing comes after the last record: no late task of the program, and no
# sanitizer's report.
lines=$(awk 'END { print NR }' "$log")
[ "$lines" -eq "$end" ] || fail "output after \"shutdown complete\": $(tail -n +"$((end + 1))" "$log")"
echo "PASS: stopped with the phone connected and the screen streaming, in order, exit code 0"
