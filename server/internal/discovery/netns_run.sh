#!/usr/bin/env bash
# Runs a test program that sends multicast DNS inside a private network and
# mount namespace, so that nothing it sends can leave this machine:
#
#   netns_run.sh <test program> [arguments]
#
# Inside: loopback, and a veth pair whose one end is named like real
# Ethernet ("eth0", 192.0.2.1/24 and 2001:db8::1/64) and whose other end
# ("veth1", 192.0.2.2/24) stays in the same namespace; a private system bus
# and the Avahi daemon on it, as the independent mDNS peer. Where
# namespaces cannot be made the program is not run and the test counts as
# skipped (exit code 77), with the reason on standard output.
set -uo pipefail

# until_within <seconds> <command...>: polls the command until it succeeds
# (true at once when it does), for at most that many seconds of real time.
until_within() {
  local end=$((${EPOCHREALTIME/[.,]/} + $1 * 1000000))
  shift
  until "$@" >/dev/null 2>&1; do
    ((${EPOCHREALTIME/[.,]/} < end)) || return 1
    sleep 0.1
  done
}

skip() {
  echo "netns_run: skipped: $*"
  exit 77
}

if [ "${KAVRIN_IN_NETNS:-}" != 1 ]; then
  [ $# -ge 1 ] || { echo "usage: netns_run.sh <test program> [arguments]" >&2; exit 2; }
  command -v unshare >/dev/null && command -v ip >/dev/null || skip "unshare or ip is not installed"
  unshare --net --mount true 2>/dev/null || skip "private network namespaces are not permitted here"
  KAVRIN_IN_NETNS=1 exec unshare --net --mount "$0" "$@"
fi

# From here on inside the namespaces.
set -e
work=$(mktemp -d)
dbus_pid= avahi_pid=
cleanup() {
  [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null && wait "$avahi_pid" 2>/dev/null
  # One that a test started again in this namespace.
  command -v avahi-daemon >/dev/null && avahi-daemon -k 2>/dev/null
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null && wait "$dbus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip link add eth0 type veth peer name veth1 2>/dev/null || skip "veth interfaces cannot be made here"
ip addr add 192.0.2.1/24 dev eth0
ip -6 addr add 2001:db8::1/64 dev eth0 nodad
ip addr add 192.0.2.2/24 dev veth1
ip link set eth0 up
ip link set veth1 up

if command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null; then
  # The system bus and the daemon's run-time folder are private to this mount namespace.
  mkdir -p /run/dbus /run/avahi-daemon
  mount -t tmpfs tmpfs /run/dbus
  mount -t tmpfs tmpfs /run/avahi-daemon
  dbus-daemon --system --nofork --nopidfile >"$work/dbus.log" 2>&1 &
  dbus_pid=$!
  cat >"$work/avahi-daemon.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=eth0,veth1
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  # Generous limits: on a busy machine either daemon may take its time.
  until_within 30 test -S /run/dbus/system_bus_socket ||
    echo "netns_run: the system bus did not start within 30 s" >&2
  # A test that restarts the daemon starts it the same way.
  export KAVRIN_NETNS_AVAHI_CONF=$work/avahi-daemon.conf
  avahi-daemon -f "$work/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits >"$work/avahi.log" 2>&1 &
  avahi_pid=$!
  avahi_running() {
    dbus-send --system --print-reply --reply-timeout=5000 --dest=org.freedesktop.Avahi / \
      org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"
  }
  if ! until_within 60 avahi_running; then
    echo "netns_run: avahi-daemon did not start within 60 s:" >&2
    cat "$work/avahi.log" "$work/dbus.log" >&2
    export KAVRIN_NETNS_NO_AVAHI="avahi-daemon did not start in the namespace"
  fi
else
  export KAVRIN_NETNS_NO_AVAHI="avahi-daemon is not installed (scripts/setup installs it)"
fi

set +e
"$@"
exit $?
