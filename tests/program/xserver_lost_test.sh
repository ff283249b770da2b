#!/usr/bin/env bash
# The X server dies under the running program while a paired phone is
# connected and moving the pointer: the program logs the loss and stops in
# order, as on SIGTERM, saving when the phone was last seen, and exits with
# code 0.
#
#   xserver_lost_test.sh <zemblar-server> <kavrin-simdevice>
#
# The test starts an X server of its own (it has to kill it), and the
# settings folder is a fresh one (XDG_CONFIG_HOME).
server=$1
sim=$2
source "$(dirname "$0")/lib.sh"
make_work
export XDG_CONFIG_HOME=$work
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
log=$work/server.log
show_logs() {
  echo "--- server output"
  cat "$log" 2>/dev/null || true
}

# An X server of the test's own; setpriv ends it with this script.
exec {numbers}< <(exec setpriv --pdeathsig TERM \
  Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 1280x800x24 2>/dev/null </dev/null)
xvfb=$!
procs+=("$xvfb")
display=""
read -r -t 20 -u "$numbers" display || true
exec {numbers}<&-
[ -n "$display" ] || fail "Xvfb did not start"
export DISPLAY=":$display"

out=$("$sim" pair phone 2>&1) || fail "pairing: $out"
# The phone's identity, and a free UDP port written into server.json.
read -r device port < <(python3 - "$work/kavrin" <<'PY'
import json, socket, sys
folder = sys.argv[1]
device = json.load(open(folder + "/simdevice.json"))["device_id"]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
with open(folder + "/server.json") as f:
    cfg = json.load(f)
if any(d.get("last_seen") for d in cfg.get("devices", [])):
    sys.exit("a last_seen before the phone ever connected")
cfg["port"] = port
with open(folder + "/server.json", "w") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
print(device, port)
PY
)
[ -n "${port:-}" ] || fail "no port"

"$server" >"$log" 2>&1 &
pid=$!
procs+=("$pid")
wait_ready "$log" "$pid"

# The phone stays connected and keeps moving the pointer, so the program's
# next injection meets the dead connection (an idle program learns of the
# loss only at its next X call).
moves=()
for _ in $(seq 1 40); do moves+=(move 1 1 wait 250); done
# Under a heavy load the phone's key exchange may time out: it tries again.
for attempt in 1 2 3; do
  "$sim" connect "127.0.0.1:$port" ping "${moves[@]}" >"$work/phone" 2>&1 &
  phone=$!
  for _ in $(seq 1 300); do
    grep -q 'msg="device connected"' "$log" && break 2
    kill -0 "$phone" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$phone" 2>/dev/null || true
  wait "$phone" 2>/dev/null || true
  phone=""
done
grep -q 'msg="device connected"' "$log" || fail "the phone did not connect: $(cat "$work/phone")"
procs+=("$phone")

# The main window opens at the start. The graphics driver (Mesa) talks to the
# X server without Xlib while it sets up a window's surface and crashes on a
# reply that never comes, so the server goes only once the window is up and
# has had time to draw: this test is about the program's orderly stop, which
# the window takes part in once it is running.
for _ in $(seq 1 300); do
  [ "$(xwininfo -root -children 2>/dev/null | grep -c '^ *0x')" -gt 0 ] && break
  sleep 0.1
done
sleep 2

kill -KILL "$xvfb"
wait "$xvfb" 2>/dev/null || true
forget "$xvfb"

for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  # STACKS=1 shows where it hangs.
  [ -n "${STACKS:-}" ] && gdb -p "$pid" -batch -ex "thread apply all bt" 2>&1 | grep -E "^#|^Thread" | head -200
  fail "the server did not end within 30 s of losing the X server"
fi
rc=0
wait "$pid" || rc=$?
forget "$pid"
[ "$rc" -eq 0 ] || fail "exit code $rc, want 0"

line=0
for msg in "X server connection lost" "shutting down" "device disconnected" "server stopped listening" \
  "shutdown complete"; do
  n=$(grep -n "msg=\"$msg\"" "$log" | head -1 | cut -d: -f1)
  [ -n "$n" ] || fail "no record \"$msg\""
  [ "$n" -gt "$line" ] || fail "\"$msg\" out of order"
  line=$n
done
seen=$(python3 - "$work/kavrin/server.json" "$device" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
print(next((d.get("last_seen", "") for d in cfg.get("devices", []) if d["device_id"] == sys.argv[2]), ""))
PY
)
[ -n "$seen" ] || fail "the phone's last_seen was not saved"
echo "PASS: X server lost, orderly stop, last_seen $seen"
