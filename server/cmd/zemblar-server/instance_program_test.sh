#!/usr/bin/env bash
# The program's single-instance claim, with the real program:
# - the running server answers "state" with "ok" over its session socket, and
#   malformed requests ("SHOW", "show\r", no line feed, 64 bytes without one)
#   with nothing;
# - a client that sends nothing is dropped after 2 s and the next is served;
# - a second start with the same folders asks the first for its main window
#   and exits 0 within 3 s;
# - during the shutdown the server answers "quitting", and a start made then
#   waits for it to end and takes the claim.
#
#   instance_program_test.sh <zemblar-server>
#
# The shutdown is held open by stopping the test's own X server: the input
# backend's close waits for its answer, so the server stays between its
# "quitting" mark and its release until the X server goes on.
server=$1
source "$(dirname "$0")/../../../tests/program/lib.sh"
need_tools Xvfb python3
make_work
# The X server is stopped for a while below: it goes on before the end, so
# that the processes waiting for it can be ended.
finish() {
  [ -n "${xpid:-}" ] && kill -CONT "$xpid" 2>/dev/null || true
  finish_work
}
trap finish EXIT

# wait_log <file> <text> <seconds>
wait_log() {
  wait_until "$3" "no \"$2\" in $(basename "$1")" grep -qF -- "$2" "$1"
}

private_home
export XDG_SESSION_ID=t1
sock=$XDG_CONFIG_HOME/kavrin/run/instance-t1.sock

# An X server of the test's own, since it is stopped for a while below.
start_xvfb

# A free UDP port for the server.
use_free_port

# requests <request>...: each request on a connection of its own, in turn;
# prints one line per request: the whole answer as a Python literal, or for
# the request "(silent)" the seconds until the server let a client go that
# sent nothing. A request is text with Python escapes, sent whole, after
# which the client closes its sending side.
cat >"$work/requests.py" <<'PY'
import socket, sys, time
path = sys.argv[1]
for req in sys.argv[2:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    t0 = time.monotonic()
    silent = req == "(silent)"
    if not silent:
        s.sendall(req.encode().decode("unicode_escape").encode("latin-1"))
        s.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        d = s.recv(128)
        if not d:
            break
        out += d
    s.close()
    print(round(time.monotonic() - t0, 1) if silent else repr(out.decode("latin-1")), flush=True)
PY
requests() { python3 "$work/requests.py" "$sock" "$@"; }

# wait_count <file> <text> <n> <seconds>: waits for the n-th line with text.
wait_count() {
  wait_until "$4" "fewer than $3 \"$2\" in $(basename "$1")" has_count "$@"
}

# has_count <file> <text> <n>
has_count() {
  [ "$(grep -cF -- "$2" "$1")" -ge "$3" ]
}

orphanless "$server" >"$work/first.log" 2>&1 &
first=$!
procs+=("$first")
wait_log "$work/first.log" 'msg="kavrin Server ready"' 60

a64=$(printf 'a%.0s' $(seq 1 64))
mapfile -t got < <(requests 'state\n' 'SHOW\n' 'show\r\n' 'show' "$a64" "${a64}show\\n" '(silent)' 'state\n')
want=("'ok\\n'" "''" "''" "''" "''" "''" "" "'ok\\n'")
[ ${#got[@]} -eq 8 ] || fail "answers: ${got[*]}"
for i in 0 1 2 3 4 5 7; do
  [ "${got[$i]}" = "${want[$i]}" ] || fail "request $i was answered ${got[$i]}, not ${want[$i]} (all: ${got[*]})"
done
python3 -c "import sys; sys.exit(0 if 1.5 <= ${got[6]} <= 5 else 1)" || fail "a silent client was held for ${got[6]} s"

# Within 3 s of what merely starting and ending the program costs here (a
# sanitizer build on a busy machine takes seconds for that alone).
t0=$(date +%s%N)
"$server" -help >/dev/null 2>&1
bare=$((($(date +%s%N) - t0) / 1000000))
limit_ms=$((3000 + bare))
t0=$(date +%s%N)
set +e
timeout "$((limit_ms / 1000)).$(printf '%03d' $((limit_ms % 1000)))" "$server" >"$work/second.log" 2>&1
code=$?
set -e
took=$((($(date +%s%N) - t0) / 1000000))
[ $code -eq 0 ] || fail "the second start ended with $code (124: still running after $limit_ms ms)"
echo "second start took $took ms (a bare start and end: $bare ms)"
grep -qF 'msg="kavrin is already running; asked it to show its window, exiting"' "$work/second.log" ||
  fail "the second start did not say why it ended"
wait_log "$work/first.log" 'msg="a later start of kavrin asked for the main window"' 30

# The shutdown, held open: the claim says "quitting", and a start made now
# waits for this process to end and then takes the claim.
kill -STOP "$xpid"
kill -INT "$first"
wait_log "$work/first.log" 'msg="shutting down"' 30
got=$(requests 'state\n')
[ "$got" = "'quitting\\n'" ] || fail "state while quitting: $got"
orphanless "$server" >"$work/third.log" 2>&1 &
third=$!
procs+=("$third")
# The second such line is the new start's (the first was the state request).
wait_count "$work/first.log" 'a later start asked while this one quits; it waits for the claim' 2 30
kill -CONT "$xpid"
wait "$first" || fail "the first server ended with $?"
forget "$first"
grep -qF 'msg="shutdown complete"' "$work/first.log" || fail "no orderly stop"
wait_log "$work/third.log" 'msg="kavrin was quitting and has let the claim go; this start takes it"' 30
wait_log "$work/third.log" 'msg="kavrin Server ready"' 60
got=$(requests 'state\n')
[ "$got" = "'ok\\n'" ] || fail "state to the new holder: $got"
kill -INT "$third"
wait "$third" || fail "the third server ended with $?"
forget "$third"
echo "PASS: state, malformed requests, silent client, second start, start while quitting"
