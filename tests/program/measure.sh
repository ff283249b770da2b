#!/usr/bin/env bash
# Measures the program's start-up and its idle memory, a few runs at a time:
# the time from starting the process to its "kavrin Server ready" record
# (against the time the same program takes to start and leave on -h, the
# bare cost of starting this process), the time between its own "starting
# kavrin Server" and "kavrin Server ready" records, and its resident memory
# and thread count two seconds after it is ready. Needs an X display.
#
#   measure.sh <zemblar-server> [runs]
set -euo pipefail
server=$1
# No multicast advertisement from a measurement run, nor any reach into the
# machine's firewall, udev or module tools (their stand-ins come first) or
# system files.
export KAVRIN_ADVERTISE=off
systemtools=$(cd "$(dirname "$0")/../systemtools" && pwd)
export PATH="$systemtools:$PATH"
export KAVRIN_SYSTEM_ROOT="$systemtools/no-system-root"
runs=${2:-5}
[ -n "${DISPLAY:-}" ] || { echo "measure.sh: no X display" >&2; exit 1; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }

for _ in $(seq 1 "$runs"); do
  work=$(mktemp -d)
  export XDG_CONFIG_HOME=$work
  port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/kavrin"
  printf '{"port": %d}\n' "$port" >"$work/kavrin/server.json"
  # A first start makes the server's key; the measured one finds it.
  "$server" >"$work/first" 2>&1 &
  pid=$!
  until grep -q 'msg="kavrin Server ready"' "$work/first"; do sleep 0.01; done
  kill -TERM "$pid"
  wait "$pid"

  h0=$(now_ms)
  "$server" -h 2>/dev/null
  h1=$(now_ms)
  t0=$(now_ms)
  "$server" >"$work/out" 2>&1 &
  pid=$!
  until grep -q 'msg="kavrin Server ready"' "$work/out"; do sleep 0.001; done
  t1=$(now_ms)
  sleep 2
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  threads=$(ls "/proc/$pid/task" | wc -l)
  kill -TERM "$pid"
  wait "$pid"
  inner=$(python3 - "$work/out" <<'PY'
import datetime, re, sys
t = {}
for line in open(sys.argv[1]):
    m = re.match(r'time=(\S+) .*msg="(starting kavrin Server|kavrin Server ready)"', line)
    if m:
        t[m.group(2)] = datetime.datetime.fromisoformat(m.group(1).replace("Z", "+00:00"))
print(int((t["kavrin Server ready"] - t["starting kavrin Server"]).total_seconds() * 1000))
PY
)
  echo "start_to_ready_ms=$((t1 - t0)) help_ms=$((h1 - h0)) starting_to_ready_ms=$inner rss_kib=$rss threads=$threads"
  rm -rf "$work"
done
