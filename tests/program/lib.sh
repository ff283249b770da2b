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
# its own (start_xvfb), and waits (wait_for, wait_ready).
set -euo pipefail
# The program announces itself by multicast to the whole local network: not
# from a test.
export KAVRIN_ADVERTISE=off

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
start_xvfb() {
  (orphanless Xvfb -displayfd 5 -nolisten tcp -screen 0 "${1:-640x480x24}" 5>"$work/display" 2>/dev/null) &
  xpid=$!
  procs+=("$xpid")
  wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
  DISPLAY=:$(head -n1 "$work/display")
  export DISPLAY
}

# wait_for <seconds> <command...>: until the command succeeds; false when
# it has not within the time.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# wait_ready <log> <pid>: until the program started as <pid> logs that it is
# ready (a minute at most); fails when it ends first.
wait_ready() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qF 'msg="kavrin Server ready"' "$1" && return 0
    kill -0 "$2" 2>/dev/null || fail "the server ended before it was ready"
    sleep 0.1
  done
  fail "the server was not ready within a minute"
}
