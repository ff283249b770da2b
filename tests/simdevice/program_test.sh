#!/usr/bin/env bash
# The program end to end: a simulated phone pairs while the server is
# stopped; the server starts on a free port, the phone runs the key exchange
# and the DTLS session and is answered with the server's capabilities and a
# pong, watches the screen in pencil mode (Linux), and an interrupt stops the
# server in order.
#
#   program_test.sh <zemblar-server> <kavrin-simdevice>
#
# Programs ending in .exe run under wine, the settings folder (%APPDATA%)
# moved to a folder of the test's own; on Linux XDG_CONFIG_HOME moves it and
# the server's input goes to $DISPLAY (without one the test is skipped: exit 77).
set -euo pipefail
server=$1
sim=$2
if [[ $server != *.exe && -z ${DISPLAY:-} ]]; then
  echo "SKIP: no X display for the server's input"
  exit 77
fi
# The server announces itself by multicast to the whole local network: not
# from a test (wine hands the variable to the Windows program too).
export KAVRIN_ADVERTISE=off
# Nor does it reach the machine's firewall, udev or module tools: those are
# the stand-ins of tests/systemtools, and the system's files it looks at are
# under a root of no files.
systemtools=$(cd "$(dirname "$0")/../systemtools" && pwd)
export PATH="$systemtools:$PATH"
export KAVRIN_SYSTEM_ROOT="$systemtools/no-system-root"
work=$(mktemp -d)
log=$work/server.log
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
  cat "$log" 2>/dev/null || true
  exit 1
}

# run <program> [args]: runs a program of the pair in place of the calling
# (sub)shell, so that a background run's $! is the program's own process. Call
# it only in $(...) or with &.
if [[ $server == *.exe ]]; then
  appdata="Z:$(tr / '\\' <<<"$work")"
  # wine sets %APPDATA% from its prefix; cmd sets it again for the program.
  run() { exec wine cmd /c "set APPDATA=$appdata&& $(winepath -w "$1") ${*:2}"; }
else
  export XDG_CONFIG_HOME=$work
  # The single-instance claim of the test's own, away from a server the
  # user may be running.
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  run() { exec "$@"; }
fi

out=$(run "$sim" pair phone 2>&1) || fail "pairing: $out"
[[ $out == *'as "phone"'* ]] || fail "pairing said: $out"

# A free UDP port for the server.
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$work/kavrin/server.json" "$port" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    cfg = json.load(f)
cfg["port"] = port
with open(path, "w") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
PY

: >"$log"
run "$server" >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q 'msg="kavrin Server ready"' "$log" && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended before it was ready"
  sleep 0.1
done
grep -q 'msg="kavrin Server ready"' "$log" || fail "the server was not ready within a minute"

out=$(run "$sim" connect "127.0.0.1:$port" ping 2>&1) || fail "connect: $out"
[[ $out == *"connected to 127.0.0.1:$port (SERVER_CAPS "* ]] || fail "connect said: $out"
[[ $out == *"pong in "* ]] || fail "no pong: $out"

# In pencil mode the phone watches the screen: the watch is acknowledged and
# the captured display's grid comes, with tiles under it. (Under wine there is
# no desktop to capture.)
if [[ $server != *.exe ]]; then
  out=$(run "$sim" connect "127.0.0.1:$port" mode 3 watch 0 1 1 1 screen 2000 2>&1) || fail "watch: $out"
  [[ $out == *"watch 1 acknowledged"* ]] || fail "no WATCH_ACK: $out"
  [[ $out =~ screen\ [0-9]+x[0-9]+,\ [0-9]+\ levels ]] || fail "no SCREEN_CONFIG: $out"
  [[ $out =~ [1-9][0-9]*\ tile\ fragments ]] || fail "no tiles: $out"
fi

# The interrupt goes to the program's own process (under wine, the Windows
# process below cmd), which turns it into its orderly stop.
target=$pid
if [[ $server == *.exe ]]; then
  # wine names the process by its Windows path, here without arguments; cmd
  # and this script carry that path further along their command lines, and
  # other tests may run the program with arguments.
  target=$(pgrep -f -n "^[^ ]*$(basename "$server" .exe)\.exe\$" || true)
  [ -n "$target" ] || fail "no process of $(basename "$server")"
fi
kill -INT "$target"
for _ in $(seq 1 300); do
  grep -q 'msg="shutdown complete"' "$log" && break
  sleep 0.1
done
grep -q 'msg="shutdown complete"' "$log" || fail "no orderly stop within 30 s of the interrupt"
wait "$pid" || fail "the server exited with $?"
pid=""
echo "PASS: paired, connected on port $port, pong, screen watched, orderly stop"
