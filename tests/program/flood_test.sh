#!/usr/bin/env bash
# A paired phone connects while the port is flooded: the simulated phone
# connects once, then floods the server's port from 200 loopback source
# networks (50,000 datagrams a second by default) while it connects 20 more
# times, each with a hello token from its previous session. Every connect
# must get through at its first try while the flood is still being sent, the
# slowest within the bound; the server's memory stays bounded and it stops in
# order afterwards.
#
#   flood_test.sh <zemblar-server> <kavrin-simdevice> [datagrams per second] [slowest ms] [growth kB]
#
# The bound is the product's: a paired phone connects within 1 s however the
# port is flooded (the default). A sanitizer build, several times slower in
# every step and holding freed memory in quarantine, passes looser bounds and
# a smaller flood that it can read (see tests/simdevice/CMakeLists.txt for
# what CI passes and why).
#
# The settings folder is kept in memory (/dev/shm, when the system has it).
# Every connect waits on one durable write of the settings file: a spent
# hello token is on disk before its challenge goes out. On a disk that other
# work keeps busy, as a build beside the tests does, that write alone took up
# to 1.3 s (one flush of the file), flood or no flood, while in memory the
# same 20 connects took 7-65 ms at their slowest. What this test times is the
# flood's effect, not the disk's.
#
# Loopback only (127.x.y.z sources); the server's input needs $DISPLAY
# (without one the test is skipped: exit 77).
server=$1
sim=$2
rate=${3:-50000}
bound=${4:-1000}
growth=${5:-65536}
source "$(dirname "$0")/lib.sh"
if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no X display for the server's input"
  exit 77
fi
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm make_work
else
  make_work
  echo "note: no /dev/shm; the settings folder is on disk, and its writes count in each connect's time"
fi
export XDG_CONFIG_HOME=$work
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
log=$work/server.log
show_logs() {
  echo "--- phone output"
  cat "$work/phone" 2>/dev/null || true
  echo "--- server output (last lines)"
  tail -n 40 "$log" 2>/dev/null || true
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }

out=$("$sim" pair phone 2>&1) || fail "pairing: $out"
set_free_port "$work/kavrin/server.json"

# -autostart: no configuration window at start (its drawing would count as growth).
"$server" -autostart >"$log" 2>&1 &
pid=$!
procs+=("$pid")
wait_ready "$log" "$pid"
# The program goes on setting up for a moment after it is ready: the growth
# is counted from when its memory has held still for a second (at most 20 s).
before=$(rss_kb)
still=0
for _ in $(seq 1 100); do
  sleep 0.2
  now=$(rss_kb)
  if [ "$now" = "$before" ]; then
    still=$((still + 1))
    [ "$still" -ge 5 ] && break
  else
    still=0
    before=$now
  fi
done

rc=0
timeout 300 "$sim" flood-connect "127.0.0.1:$port" 20 "$rate" >"$work/phone" 2>&1 || rc=$?
[ "$rc" -ne 124 ] || fail "the phone's 20 connects did not end within 300 s"
[ "$rc" -eq 0 ] || fail "the phone's run ended with $rc"
kill -0 "$pid" 2>/dev/null || fail "the server ended under the flood"
after=$(rss_kb)

n=$(grep -c '^connect [0-9]* in [0-9]* ms$' "$work/phone" || true)
[ "$n" -eq 20 ] || fail "$n of 20 connects under the flood"
# Each got through while the flood went on, not after it ended. (How many
# datagrams it sent meanwhile is only shown: a starved sender or a full
# socket can hold it back for a moment.)
busy=$(grep -c '^  flood: [0-9]* datagrams sent during it, still running$' "$work/phone" || true)
[ "$busy" -eq 20 ] || fail "the flood was running at the end of only $busy of 20 connects"
slowest=$(sed -n 's/.*slowest connect \([0-9]*\) ms$/\1/p' "$work/phone")
[ -n "$slowest" ] || fail "no summary"
[ "$slowest" -lt "$bound" ] || fail "the slowest connect took $slowest ms (bound $bound ms)"
# Every queue is bounded: the flood may not grow the server by more than this.
[ $((after - before)) -lt "$growth" ] || fail "the server grew from $before kB to $after kB"

kill -TERM "$pid"
stopped() { ! kill -0 "$pid" 2>/dev/null; }
wait_until 60 "no orderly stop after SIGTERM" stopped
rc=0
wait "$pid" || rc=$?
forget "$pid"
[ "$rc" -eq 0 ] || fail "exit code $rc after the flood"
# Each connect's steps, for telling where time goes when the bound comes near.
cat "$work/phone"
echo "PASS: $(tail -n 1 "$work/phone"); memory $before kB -> $after kB"
