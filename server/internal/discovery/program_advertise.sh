#!/usr/bin/env bash
# The program announces itself, run inside netns_run.sh's private namespace:
# the real server, started on its port, is listed by Avahi's browser as
# "kavrin-<server_id>" on that port with an empty TXT record, through the
# Avahi daemon and, with the system bus out of reach, through its own
# responder; once the server has stopped, it is no longer listed. Through
# the daemon, no compatibility-layer banner is printed, and a daemon
# restarted under the running server lists it again, registered anew by the
# same running program.
#
#   program_advertise.sh <zemblar-server>
#
# Every wait ends as soon as what it waits for happens; its bound (tens of
# seconds, for a sanitizer build on a busy machine; 10 s for the return
# after the daemon's restart, which is what the program promises) fails the
# test naming what did not happen.
server=$1
source "$(dirname "$0")/../../../tests/program/lib.sh"
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no X display for the server's input"; exit 77; }
[ -z "${KAVRIN_NETNS_NO_AVAHI:-}" ] || { echo "SKIP: $KAVRIN_NETNS_NO_AVAHI"; exit 77; }
# This test is about the advertisement, inside a namespace of its own.
unset KAVRIN_ADVERTISE
make_work
log=$work/server.log
pid=""

port=4455
# avahi-browse -t ends once the daemon has said all it knows; the time limit
# only guards against a daemon that goes away in the middle.
browse() {
  timeout 20 avahi-browse -rpt _kavrin._udp 2>/dev/null
}
entry() { grep -q "^=;eth0;IPv4;kavrin-$1;_kavrin._udp;local;[^;]*;192.0.2.1;$port;\$"; }
listed() { browse | entry "$1"; }
# Only a browse that ended well can tell that the entry has gone.
unlisted() {
  local out
  out=$(browse) || return 1
  ! entry "$1" <<<"$out"
}
logged() { grep -qF "msg=\"$1\"" "$log"; }
logged_any() { logged "$1" || logged "$2"; }
stopped() { ! kill -0 "$pid" 2>/dev/null; }
daemon_gone() { ! avahi-daemon --check 2>/dev/null; }

# One run of the server: $1 names the backend it should use.
run_once() {
  local backend=$1
  export XDG_CONFIG_HOME=$work/$backend XDG_RUNTIME_DIR=$work/$backend-runtime
  mkdir -p -m 700 "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
  # Emptied here, not by the server's redirection: that happens in the
  # child, and a check made before it would read the previous run's lines.
  : >"$log"
  printf '{"port": %d}\n' "$port" >"$XDG_CONFIG_HOME/kavrin/server.json"
  if [ "$backend" = builtin ]; then
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus "$server" -v >"$log" 2>&1 &
  else
    "$server" -v >"$log" 2>&1 &
  fi
  pid=$!
  procs+=("$pid")
  wait_ready "$log" "$pid"
  wait_until 30 "$backend: no advertisement" logged "mDNS advertisement started"
  local id
  id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["server_id"])' \
    "$XDG_CONFIG_HOME/kavrin/server.json")
  wait_until 60 "$backend: Avahi's browser does not list kavrin-$id on port $port" listed "$id"
  if [ "$backend" = library ]; then
    ! grep -q "Apple Bonjour compatibility layer" "$log" || fail "library: the compatibility banner was printed"
    avahi-daemon -k || fail "library: the Avahi daemon could not be stopped"
    wait_until 30 "library: the Avahi daemon did not end after avahi-daemon -k" daemon_gone
    # -D returns once the new daemon has started.
    avahi-daemon -f "$KAVRIN_NETNS_AVAHI_CONF" --no-drop-root --no-chroot --no-rlimits -D ||
      fail "library: the Avahi daemon could not be started again"
    # The promise: listed again within 10 s of the daemon's return.
    wait_until 10 "library: not listed again within 10 s of the Avahi daemon's restart" listed "$id"
    wait_until 30 "library: no record of the registration made again" \
      logged "mDNS advertisement registered with the Avahi daemon again"
  fi
  if [ "$backend" = builtin ]; then
    # Its self-lookup has 2 s: on a busy machine the first may miss, and
    # the responder confirms itself after publishing again.
    wait_until 30 "builtin: the responder did not confirm itself" \
      logged_any "mDNS advertisement confirmed: it answers queries" \
      "mDNS advertisement answers queries after being published again"
  fi
  kill -TERM "$pid"
  wait_until 60 "$backend: no orderly stop after SIGTERM" stopped
  local rc=0
  wait "$pid" || rc=$?
  forget "$pid"
  pid=""
  [ "$rc" -eq 0 ] || fail "$backend: exit code $rc"
  wait_until 30 "$backend: still listed after the server stopped" unlisted "$id"
  echo "$backend: listed as kavrin-$id on port $port, withdrawn at the stop"
}

run_once library
run_once builtin
echo "PASS"
