#!/usr/bin/env bash
# The Windows program under wine as a person uses it, on the X display that
# wine draws on: windows are found by their titles, clicked and typed into
# with xdotool and read back from the screen.
#
#   windows_journey_test.sh <zemblar-server.exe> <kavrin-simdevice.exe> pair|windows|subsystem
#
# pair: the main window "kavrin" opens at start; "Add a device" opens "Add
# Device"; a name typed into its field and Return open "Scan from kavrin
# App", whose pixels decode (zbarimg) to the pairing code; the simulated
# phone pairs and connects with exactly that code.
# windows: in the dark and the light theme, Settings and Input Testing open
# from the main window's menu, and each window draws (many colours, the
# theme's surface among them).
# subsystem: the program is built for the Windows GUI subsystem (no console
# opens with it).
#
# KAVRIN_SHOTS=<folder> keeps a PNG of every window read back. Without a
# display or the tools the test is skipped (exit 77).
set -euo pipefail
server=$1
sim=$2
case=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "$case" = subsystem ]; then
  # The PE optional header's Subsystem field: 2 is the Windows GUI.
  sub=$(python3 - "$server" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read(4096)
pe = struct.unpack_from("<I", data, 0x3C)[0]
assert data[pe:pe + 4] == b"PE\0\0"
print(struct.unpack_from("<H", data, pe + 24 + 68)[0])
PY
)
  [ "$sub" = 2 ] || { echo "FAIL: subsystem $sub, not the Windows GUI (2)"; exit 1; }
  echo "PASS: a Windows GUI program"
  exit 0
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no X display for wine's windows"
  exit 77
fi
for tool in xdotool python3 zbarimg; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# Not to the whole local network from a test (wine hands it to the program).
export KAVRIN_ADVERTISE=off
work=$(mktemp -d)
shots=${KAVRIN_SHOTS:-$work/shots}
mkdir -p "$shots"
pid=""
appdata="Z:$(tr / '\\' <<<"$work")"

finish() {
  stop_server || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*"
  echo "--- server log"
  cat "$work/kavrin/server.log" 2>/dev/null || true
  echo "--- server output"
  cat "$work/out.log" 2>/dev/null || true
  exit 1
}

# run <program> [args]: under wine with %APPDATA% in the test's folder, in
# place of the calling (sub)shell.
run() { exec wine cmd /c "set APPDATA=$appdata&& $(winepath -w "$1") ${*:2}"; }

# wait_for <seconds> <command...>: until the command succeeds.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# start_server <theme>: a fresh start with the theme, ready for devices.
start_server() {
  mkdir -p "$work/kavrin"
  rm -f "$work/kavrin/server.log"
  python3 - "$work/kavrin/server.json" "$port" "$1" <<'PY'
import json, os, sys
path, port, theme = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cfg = json.load(open(path)) if os.path.exists(path) else {}
cfg.update({"port": port, "friendly_name": "Desk", "theme_mode": theme, "update_check": False})
json.dump(cfg, open(path, "w"), indent=2)
PY
  run "$server" >"$work/out.log" 2>&1 &
  pid=$!
  wait_for 60 grep -q 'msg="kavrin Server ready"' "$work/kavrin/server.log" ||
    fail "the server was not ready within a minute"
}

# The interrupt goes to the program's own process under cmd, which turns
# it into its orderly stop.
stop_server() {
  [ -n "$pid" ] || return 0
  local target
  target=$(pgrep -f -n "^[^ ]*$(basename "$server" .exe)\.exe\$" || true)
  [ -n "$target" ] && kill -INT "$target"
  if ! wait_for 30 grep -q 'msg="shutdown complete"' "$work/kavrin/server.log"; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
    fail "no orderly stop within 30 s of the interrupt"
  fi
  wait "$pid" 2>/dev/null || true
  pid=""
}

# window <title>: the id of the one visible window with exactly that title.
window() {
  local id=""
  wait_for 30 xdotool search --onlyvisible --name "^$1\$" || fail "no window \"$1\""
  id=$(xdotool search --onlyvisible --name "^$1\$" | tail -n 1)
  echo "$id"
}

# shot <window> <name>: the window as the screen shows it, in $shots/<name>.png,
# once it has drawn: more than 20 colours on it. Prints the colour count.
shot() {
  local out="$shots/$2.png" line="" end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ]; do
    line=$(python3 "$here/xshot.py" "$1" "$out" 2>/dev/null || true)
    if [ -n "$line" ] && [ "$(cut -d' ' -f3 <<<"$line")" -gt 20 ]; then
      echo "$line"
      return 0
    fi
    sleep 0.3
  done
  fail "the window of $2 did not draw ($line)"
}

# has_colour <png> <rrggbb>: whether a pixel of that colour is in the picture.
has_colour() {
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
want = bytes.fromhex(sys.argv[2])
pos, idat, w, h = 8, b"", 0, 0
while pos < len(data):
    n, kind = struct.unpack_from(">I4s", data, pos)
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h = struct.unpack_from(">II", body)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
# xshot.py writes unfiltered RGB rows.
for y in range(h):
    row = raw[y * (w * 3 + 1) + 1:(y + 1) * (w * 3 + 1)]
    if row.find(want) >= 0 and any(row[i:i + 3] == want for i in range(0, len(row), 3)):
        sys.exit(0)
sys.exit(1)
PY
}

# click <window> <x> <y>: the pointer there first, then the button.
click() {
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.2
  xdotool click 1
  sleep 0.3
}

case $case in
  pair)
    start_server dark
    main=$(window kavrin)
    shot "$main" main-dark >/dev/null
    # "Add a device" sits left of the menu button at the header's right end.
    click "$main" 454 33
    add=$(window "Add Device")
    shot "$add" add-device-dark >/dev/null
    click "$add" 190 180
    xdotool type --delay 40 "Test Phone"
    xdotool key Return
    qr=$(window "Scan from kavrin App")
    shot "$qr" qr-dark >/dev/null
    payload=""
    end=$((SECONDS + 30))
    while [ -z "$payload" ] && [ $SECONDS -lt $end ]; do
      python3 "$here/xshot.py" "$qr" "$shots/qr-dark.png" >/dev/null
      payload=$(zbarimg -q --raw "$shots/qr-dark.png" 2>/dev/null || true)
      [ -n "$payload" ] || sleep 0.5
    done
    [ -n "$payload" ] || fail "the pairing window shows no readable code"
    printf '%s' "$payload" >"$work/code.json"
    python3 - "$work/code.json" <<'PY' || fail "the code is not this server's pairing payload: $payload"
import json, sys
j = json.load(open(sys.argv[1]))
assert j["v"] == 4 and j["n"] == "Desk" and j["did"] and j["pk"] and j["spk"] and j["ip"], j
PY
    seed=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pk"])' "$work/code.json")
    if grep -qF "$seed" "$work/kavrin/server.log"; then fail "the device's key seed is in the log"; fi
    out=$(run "$sim" scan "$(winepath -w "$work/code.json")" ping 2>&1) || fail "the phone did not connect: $out"
    [[ $out == *"connected to "*"(SERVER_CAPS "* ]] || fail "connect said: $out"
    [[ $out == *"pong in "* ]] || fail "no pong: $out"
    grep -q '"Test Phone"' "$work/kavrin/server.json" || fail "the device was not stored by its name"
    stop_server
    echo "PASS: paired from the main window; the phone connected with the code on screen"
    ;;
  windows)
    for theme in dark light; do
      if [ $theme = dark ]; then surface=1c1c1e; else surface=ffffff; fi
      start_server $theme
      main=$(window kavrin)
      shot "$main" main-$theme
      # The menu button at the header's right end; its items "About",
      # "Testing", "Settings" and "Quit" hang below it.
      click "$main" 490 33
      click "$main" 330 162
      settings=$(window Settings)
      echo "Settings ($theme): $(shot "$settings" settings-$theme)"
      has_colour "$shots/settings-$theme.png" $surface || fail "Settings ($theme) lacks its surface colour"
      # Closed with Alt+F4: it lies over the main window's menu.
      xdotool windowfocus "$settings" 2>/dev/null || true
      xdotool key alt+F4
      wait_for 20 bash -c "! xdotool search --onlyvisible --name '^Settings\$'" || fail "Alt+F4 did not close Settings"
      click "$main" 490 33
      click "$main" 330 123
      testing=$(window "Input Testing")
      echo "Input Testing ($theme): $(shot "$testing" testing-$theme)"
      has_colour "$shots/testing-$theme.png" $surface || fail "Input Testing ($theme) lacks its surface colour"
      stop_server
    done
    echo "PASS: Settings and Input Testing draw in both themes"
    ;;
  *)
    echo "unknown case $case"
    exit 2
    ;;
esac
