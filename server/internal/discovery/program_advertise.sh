#!/usr/bin/env bash
# The program announces itself, run inside netns_run.sh's private namespace:
# the real server, started on its port, is listed by Avahi's browser as
# "kavrin-<server_id>" on that port with an empty TXT record, through the
# Avahi daemon and, with the system bus out of reach, through its own
# responder; once the server has stopped, it is no longer listed. Through
# the daemon, no compatibility-layer banner is printed, and a daemon
# restarted under the running server lists it again within 10 s.
#
#   program_advertise.sh <zemblar-server>
set -euo pipefail
server=$1
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no X display for the server's input"; exit 77; }
[ -z "${KAVRIN_NETNS_NO_AVAHI:-}" ] || { echo "SKIP: $KAVRIN_NETNS_NO_AVAHI"; exit 77; }
unset KAVRIN_ADVERTISE
work=$(mktemp -d)
pid=""
finish() {
  if [ -n "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*"
  echo "--- server output"
  cat "$work/out" 2>/dev/null || true
  exit 1
}

port=4455
listed() {
  avahi-browse -rpt _kavrin._udp 2>/dev/null | grep -q "^=;eth0;IPv4;kavrin-$1;_kavrin._udp;local;[^;]*;192.0.2.1;$port;\$"
}

# One run of the server: $1 names the backend it should use.
run_once() {
  local backend=$1
  export XDG_CONFIG_HOME=$work/$backend
  mkdir -p "$XDG_CONFIG_HOME/kavrin"
  # Emptied here, not by the server's redirection: that happens in the
  # child, and a check made before it would read the previous run's lines.
  : >"$work/out"
  printf '{"port": %d}\n' "$port" >"$XDG_CONFIG_HOME/kavrin/server.json"
  if [ "$backend" = builtin ]; then
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus "$server" -v >"$work/out" 2>&1 &
  else
    "$server" -v >"$work/out" 2>&1 &
  fi
  pid=$!
  for _ in $(seq 1 300); do
    grep -q 'msg="kavrin Server ready"' "$work/out" && break
    kill -0 "$pid" 2>/dev/null || fail "$backend: the server ended before it was ready"
    sleep 0.1
  done
  grep -q 'msg="mDNS advertisement started"' "$work/out" || fail "$backend: no advertisement"
  local id
  id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["server_id"])' \
    "$XDG_CONFIG_HOME/kavrin/server.json")
  local found=false
  for _ in $(seq 1 20); do
    if listed "$id"; then found=true; break; fi
    sleep 0.3
  done
  $found || fail "$backend: Avahi's browser does not list kavrin-$id on port $port"
  if [ "$backend" = library ]; then
    ! grep -q "Apple Bonjour compatibility layer" "$work/out" || fail "library: the compatibility banner was printed"
    avahi-daemon -k || fail "library: the Avahi daemon could not be stopped"
    for _ in $(seq 1 50); do
      avahi-daemon --check 2>/dev/null || break
      sleep 0.1
    done
    avahi-daemon -f "$KAVRIN_NETNS_AVAHI_CONF" --no-drop-root --no-chroot --no-rlimits -D ||
      fail "library: the Avahi daemon could not be started again"
    local back=false
    for _ in $(seq 1 20); do
      if listed "$id"; then back=true; break; fi
      sleep 0.5
    done
    $back || fail "library: not listed again within 10 s of the Avahi daemon's restart"
    grep -q 'msg="mDNS advertisement registered with the Avahi daemon again"' "$work/out" ||
      fail "library: no record of the registration made again"
  fi
  if [ "$backend" = builtin ]; then
    for _ in $(seq 1 50); do
      grep -q 'msg="mDNS advertisement confirmed: it answers queries"' "$work/out" && break
      sleep 0.1
    done
    grep -q 'msg="mDNS advertisement confirmed: it answers queries"' "$work/out" ||
      fail "builtin: the responder did not confirm itself"
  fi
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "$backend: exit code $rc"
  local gone=false
  for _ in $(seq 1 20); do
    if ! listed "$id"; then gone=true; break; fi
    sleep 0.3
  done
  $gone || fail "$backend: still listed after the server stopped"
  echo "$backend: listed as kavrin-$id on port $port, withdrawn at the stop"
}

run_once library
run_once builtin
echo "PASS"
