#!/usr/bin/env bash
# A hello token spent just before the program is killed stays spent: a paired
# simulated phone connects twice (the second connect spends a hello token the
# first earned, kept in the spend log beside server.json), the server is
# killed with SIGKILL and started again; the spent token is not live (its
# HELLO does not pass the exhausted key-exchange ceiling), the next token the
# phone holds is, the phone connects again, and the settings file holds the
# phone's next tokens, never the spent one. An orderly stop then folds the
# spend log into server.json.
#
#   spend_restart_test.sh <zemblar-server> <kavrin-simdevice>
#
# Linux; the server's input goes to $DISPLAY (without one the test is
# skipped: exit 77).
server=$1
sim=$2
source "$(dirname "$0")/lib.sh"
need_display
make_work
private_home "$work"
settings=$XDG_CONFIG_HOME/kavrin

# The hello token the phone holds at position $1 (from 0).
held() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["hello_tokens"][int(sys.argv[2])])' \
    "$settings/simdevice.json" "$1"
}

# start <n>: the server's nth start, logging to server-<n>.log.
start() {
  log=$work/server-$1.log
  "$server" >"$log" 2>&1 &
  pid=$!
  procs+=("$pid")
  wait_ready "$log" "$pid"
}

out=$("$sim" pair phone 2>&1) || fail "pairing: $out"
set_free_port "$settings/server.json"

start 1
# The first connect earns five tokens; the second spends the first of them
# and stays connected, so that nothing rewrites server.json (its end would
# store the phone's last-seen time) before the kill.
out=$("$sim" connect "127.0.0.1:$port" ping 2>&1) || fail "first connect: $out"
spent=$(held 0)
# Its end stores the phone's last-seen time in server.json, twice: the
# second connect starts once that is done (the file unchanged for 2 s), so
# that no save after the spend puts the spent token's removal in the file.
for _ in $(seq 1 300); do
  grep -q 'msg="device disconnected"' "$log" && break
  sleep 0.1
done
grep -q 'msg="device disconnected"' "$log" || fail "the first connection did not end"
stamp=""
for _ in $(seq 1 300); do
  now=$(stat -c '%Y.%y %s %i' "$settings/server.json")
  [ "$now" = "$stamp" ] && break
  stamp=$now
  sleep 2
done
"$sim" connect "127.0.0.1:$port" ping await "$work/never" >"$work/second.out" 2>&1 &
phone=$!
procs+=("$phone")
# Connected once the server says so and the phone keeps its new tokens.
next=$spent
for _ in $(seq 1 300); do
  if [ "$(grep -c 'msg="device connected" device_id=' "$log")" -ge 2 ]; then
    next=$(held 0)
    [ "$next" != "$spent" ] && break
  fi
  kill -0 "$phone" 2>/dev/null || fail "second connect: $(cat "$work/second.out")"
  sleep 0.1
done
[ "$next" != "$spent" ] || fail "the second connect did not connect, or the phone holds no new tokens"
[ -s "$settings/server.spends" ] || fail "no spend log beside server.json"

kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
forget "$pid"
kill "$phone" 2>/dev/null || true
wait "$phone" 2>/dev/null || true
forget "$phone"
grep -qF -- "$spent" "$settings/server.json" ||
  fail "server.json no longer lists the spent token: the check below would prove nothing"

start 2
out=$("$sim" token-live "127.0.0.1:$port" "$spent" 2>&1) || fail "token-live (spent): $out"
[ "$out" = "token not live" ] || fail "the token spent before the kill: $out"
out=$("$sim" token-live "127.0.0.1:$port" "$next" 2>&1) || fail "token-live (next): $out"
[ "$out" = "token live" ] || fail "the phone's next token: $out"
if grep -qF -- "$spent" "$settings/server.json"; then
  fail "server.json lists the spent token after the restart"
fi
grep -qF -- "$(held 1)" "$settings/server.json" || fail "server.json lacks the phone's next tokens"
out=$("$sim" connect "127.0.0.1:$port" ping 2>&1) || fail "connect after the restart: $out"
[[ $out == *"pong in "* ]] || fail "no pong after the restart: $out"

kill -TERM "$pid"
wait "$pid" || fail "the server exited with $?"
forget "$pid"
grep -q 'msg="shutdown complete"' "$log" || fail "no orderly stop"
[ ! -e "$settings/server.spends" ] || fail "the orderly stop left the spend log"
grep -qF -- "$(held 0)" "$settings/server.json" || fail "server.json lacks the tokens of the last connect"
echo "PASS: the token spent before SIGKILL stayed spent, the next one was live, the phone connected again"
