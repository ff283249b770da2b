# shellcheck shell=bash
# The start-up that the tests running the real program share; sourced:
#
#   source "$(dirname "$0")/../../tests/program/lib.sh"   (or its path)
#
# It turns on strict mode and keeps the program's advertisement off the
# network. A test then asks for what it needs: tools (need_tools,
# need_display), a folder of its own that goes at exit with every process
# listed in `procs` (make_work), private settings and runtime folders
# (private_home), a free port in server.json (use_free_port), an X server of
# its own (start_xvfb), and waits bounded by real time (wait_until,
# wait_ready).
set -euo pipefail
# The program announces itself by multicast to the whole local network: not
# from a test.
export KAVRIN_ADVERTISE=off
# Nor does it change the machine's firewall, udev rules or modules: those
# tools are the stand-ins of tests/systemtools (a test puts its own fakes
# before them), and the system's files it looks at are under a root of no
# files.
systemtools=$(cd "$(dirname "${BASH_SOURCE[0]}")/../systemtools" && pwd)
export PATH="$systemtools:$PATH"
export KAVRIN_SYSTEM_ROOT="$systemtools/no-system-root"

# need_tools <tool>...: skips the test (exit 77) unless each is on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
  done
}

# need_display: skips the test without an X display.
need_display() {
  [ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display"; exit 77; }
}

# Processes to end with the test (killed, then waited for).
procs=()

# make_work: a fresh folder, $work, removed at exit after every process in
# `procs` has been killed.
make_work() {
  work=$(mktemp -d)
  trap finish_work EXIT
}

finish_work() {
  local p
  for p in "${procs[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}

# show_logs: what fail prints after its message; every log file in $work
# unless the test defines its own.
show_logs() {
  local f
  for f in "$work"/*.log; do
    [ -e "$f" ] || continue
    echo "--- $(basename "$f")"
    cat "$f"
  done
}

# fail <message>: the test fails, showing the logs.
fail() {
  echo "FAIL: $*"
  show_logs
  exit 1
}

# forget <pid>: drops a process the test has waited for from `procs` (its
# id may be reused).
forget() {
  local p keep=()
  for p in "${procs[@]}"; do
    [ "$p" = "$1" ] || keep+=("$p")
  done
  procs=("${keep[@]}")
}

# private_home [config folder]: XDG_CONFIG_HOME (default $work/config) and
# XDG_RUNTIME_DIR ($work/runtime) of the test's own, with the settings
# folder made; both closed to others, as the program expects.
private_home() {
  export XDG_CONFIG_HOME=${1:-$work/config} XDG_RUNTIME_DIR=$work/runtime
  mkdir -p "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
}

# free_port: prints a UDP port that is free on every address.
free_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])'
}

# use_free_port: a free port, $port, written into a fresh server.json.
use_free_port() {
  port=$(free_port)
  mkdir -p "$XDG_CONFIG_HOME/kavrin"
  printf '{"port": %d}\n' "$port" >"$XDG_CONFIG_HOME/kavrin/server.json"
}

# set_free_port <server.json>: a free port, $port, written into that settings
# file; its other settings (a paired phone) stay.
set_free_port() {
  port=$(free_port)
  python3 - "$1" "$port" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    cfg = json.load(f)
cfg["port"] = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
PY
}

# orphanless <command...>: runs the command so that it ends with the
# process that started it, however that ends.
orphanless() {
  if command -v setpriv >/dev/null; then
    exec setpriv --pdeathsig KILL "$@"
  fi
  exec "$@"
}

# start_xvfb [screen]: an X server of the test's own (screen "WxHxDepth",
# default 640x480x24); sets DISPLAY and $xpid, which joins `procs`.
# It never resets: an X server resets when its last client leaves, and a
# program starting just as another ends (a start waiting for the claim of
# one that quits) met the reset and could not open the display.
start_xvfb() {
  (orphanless Xvfb -displayfd 5 -nolisten tcp -noreset -screen 0 "${1:-640x480x24}" 5>"$work/display" 2>/dev/null) &
  xpid=$!
  procs+=("$xpid")
  wait_until 30 "Xvfb did not start" test -s "$work/display"
  DISPLAY=:$(head -n1 "$work/display")
  export DISPLAY
}

# wait_until <seconds> <failure> <command...>: polls the command until it
# succeeds, returning at once when it does; when it has not within that many
# seconds of real time (however slowly the machine runs the command), the
# test fails with <failure>. A command that can block must bound itself.
wait_until() {
  local limit=$1 failure=$2
  shift 2
  local end=$((${EPOCHREALTIME/[.,]/} + limit * 1000000))
  until "$@" >/dev/null 2>&1; do
    ((${EPOCHREALTIME/[.,]/} < end)) || fail "$failure (waited $limit s)"
    sleep 0.1
  done
}

# wait_ready <log> <pid>: until the program started as <pid> logs that it is
# ready (a minute of real time at most); fails when it ends first.
wait_ready() {
  wait_until 60 "the server was not ready" ready_or_ended "$1" "$2"
  logged_ready "$1" || fail "the server ended before it was ready"
}

# logged_ready <log>
logged_ready() {
  grep -qF 'msg="kavrin Server ready"' "$1"
}

# ready_or_ended <log> <pid>
ready_or_ended() {
  logged_ready "$1" || ! kill -0 "$2" 2>/dev/null
}
