#!/usr/bin/env bash
# The Windows program under wine as a person uses it, on the X display that
# wine draws on: windows are found by their titles, clicked and typed into
# with xdotool and read back from the screen.
#
#   windows_journey_test.sh <zemblar-server.exe> <kavrin-simdevice.exe> pair|windows|notice-at-stop|subsystem
#
# pair: the main window "kavrin" opens at start; "Add a device" opens "Add
# Device"; a name typed into its field and Return open "Scan from kavrin
# App", whose pixels decode (zbarimg) to the pairing code; the simulated
# phone pairs and connects with exactly that code.
# windows: in the dark and the light theme, with a newer release recorded by
# an earlier check, the main window shows the update bar (and, dark, the
# system's message box says the crash log cannot be kept, and the window
# shows the program's icon); About opens from
# the menu and a licence opens under its name; Settings and Input Testing
# open from the menu; each window draws (many colours, the theme's surface
# among them). A second start while the first one does not answer shows the
# already-running message (dark); a start whose port is taken shows the
# port message, and its OK ends that start (light; the log says why in the
# system's words); the end of the session
# (wineboot --end-session) stops the program in order (light).
# notice-at-stop: a notice still open when the program is interrupted goes
# with the program, which stops in order and ends with 0.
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

# WM_STATE kept on the bare display as a window manager would keep it: else
# wine waits 2 s for it at every window that is hidden or closed.
python3 "$here/../wine/wm_state.py" </dev/null >/dev/null 2>&1 &
wm_state=$!

finish() {
  stop_server || true
  kill "$wm_state" 2>/dev/null || true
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

# settings <theme> [json]: the settings file for a start with the theme,
# the test's port and no update check, changed by the JSON object given.
settings() {
  local extra=${2:-'{}'}
  mkdir -p "$work/kavrin"
  rm -f "$work/kavrin/server.log"
  python3 - "$work/kavrin/server.json" "$port" "$1" "$extra" <<'PY'
import json, os, sys
path, port, theme, extra = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
cfg = json.load(open(path)) if os.path.exists(path) else {}
cfg.update({"port": port, "friendly_name": "Desk", "theme_mode": theme, "update_check": False})
cfg.update(extra)
json.dump(cfg, open(path, "w"), indent=2)
PY
}

# start_server <theme> [json]: a fresh start with the settings, ready for devices.
start_server() {
  settings "$@"
  run "$server" >"$work/out.log" 2>&1 &
  pid=$!
  wait_for 60 grep -q 'msg="kavrin Server ready"' "$work/kavrin/server.log" ||
    fail "the server was not ready within a minute"
}

# The program's own process under wine (the newest), by the Windows path of
# this build's program, not a copy that another build runs on the machine
# (wine leaves empty arguments after it).
program_process() { pgrep -f -n "^$(winepath -w "$server" | sed 's/[][\\.^$*+?(){}|]/\\&/g') *\$"; }

# The interrupt goes to the program's own process under cmd, which turns
# it into its orderly stop.
stop_server() {
  [ -n "$pid" ] || return 0
  local target
  target=$(program_process || true)
  [ -n "$target" ] && kill -INT "$target"
  if ! wait_for 30 grep -q 'msg="shutdown complete"' "$work/kavrin/server.log"; then
    # The program's own process goes too: left running, it would answer the
    # next case's start as the instance already running.
    [ -n "$target" ] && { kill -KILL "$target" 2>/dev/null || true; }
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
    fail "no orderly stop within 30 s of the interrupt (${target:+sent to process $target}${target:-no process of the program found to send it to})"
  fi
  wait "$pid" 2>/dev/null || true
  pid=""
}

# window <title> [id]: sets `found` to the id of the visible window with
# exactly that title (the newest), other than the one given.
window() {
  local end=$((SECONDS + 30))
  found=""
  while [ -z "$found" ]; do
    found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -vx "${2:-none}" | tail -n 1 || true)
    [ -n "$found" ] || [ $SECONDS -lt $end ] || fail "no window \"$1\""
    [ -n "$found" ] || sleep 0.2
  done
}

# gone <id> [seconds]: until the window is no longer shown (20 s at most).
gone() { wait_for "${2:-20}" bash -c "! xdotool search --onlyvisible --name . 2>/dev/null | grep -qx $1"; }

# shot <window> <name>: the window as the screen shows it, in $shots/<name>.png,
# once it has drawn: more than 20 colours on it. Says so, with its size and
# colour count and the test's time so far.
shot() {
  local out="$shots/$2.png" line="" end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ]; do
    line=$(python3 "$here/xshot.py" "$1" "$out" 2>/dev/null || true)
    if [ -n "$line" ] && [ "$(cut -d' ' -f3 <<<"$line")" -gt 20 ]; then
      echo "$2: $line (${SECONDS}s)"
      return 0
    fi
    sleep 0.3
  done
  fail "the window of $2 did not draw ($line)"
}

# changed <window> <png> <x0> <y0> <x1> <y1>: until the window shows, in that
# rectangle, something other than the picture does (30 s at most). What a
# click opens appears when the program has laid out and drawn the next
# frame, which under load can take seconds (a licence's text is laid out
# when it first opens); a fixed pause read the window, or clicked what it
# had not yet drawn, before that.
changed() {
  local end=$((SECONDS + 30)) t0=$EPOCHREALTIME
  while [ $SECONDS -lt $end ]; do
    if python3 "$here/xshot.py" "$1" "$work/now.png" >/dev/null 2>&1 &&
      python3 - "$2" "$work/now.png" "${@:3}" <<'PY'; then
import struct, sys, zlib
def read(path):
    data = open(path, "rb").read()
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h = struct.unpack_from(">II", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    return w, h, zlib.decompress(idat)
(w, h, a), (w2, h2, b) = read(sys.argv[1]), read(sys.argv[2])
x0, y0, x1, y1 = map(int, sys.argv[3:7])
if (w, h) != (w2, h2):
    sys.exit(0)
# xshot.py writes unfiltered RGB rows.
for y in range(y0, min(y1, h)):
    at = y * (w * 3 + 1) + 1
    if a[at + x0 * 3:at + min(x1, w) * 3] != b[at + x0 * 3:at + min(x1, w) * 3]:
        sys.exit(0)
sys.exit(1)
PY
      echo "changed after $(python3 -c "print(f'{$EPOCHREALTIME - $t0:.1f}')")s"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# close_with_keys <window> <name>: Alt+F4 once the window holds the keyboard
# focus (10 s at most); keys sent before the focus had landed went to
# another window.
close_with_keys() {
  local end=$((SECONDS + 10))
  until [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; do
    [ $SECONDS -lt $end ] || fail "$2 did not take the keyboard focus"
    xdotool windowfocus "$1" 2>/dev/null || true
    sleep 0.2
  done
  xdotool key alt+F4
  gone "$1" || fail "Alt+F4 did not close $2"
}

# menu <y>: the main window's menu opened from its button at the header's
# right end, and its item at that height clicked once the menu is drawn:
# "About" (84), "Testing" (123), "Settings" (162).
menu() {
  python3 "$here/xshot.py" "$main" "$work/before-menu.png" >/dev/null || fail "the main window cannot be read"
  click "$main" 490 33
  if ! changed "$main" "$work/before-menu.png" 300 70 360 175; then
    python3 "$here/xshot.py" "$main" "$shots/menu-not-open.png" >/dev/null 2>&1 || true
    fail "the menu did not open (the main window as it was: menu-not-open.png)"
  fi
  click "$main" 330 "$1"
}

# has_colour <png> <rrggbb> [first row] [least count]: whether the picture
# (from that row down) has at least that many pixels (default 1) of that colour.
has_colour() {
  python3 - "$1" "$2" "${3:-0}" "${4:-1}" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
want = bytes.fromhex(sys.argv[2])
first, least = int(sys.argv[3]), int(sys.argv[4])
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
count = 0
for y in range(first, h):
    row = raw[y * (w * 3 + 1) + 1:(y + 1) * (w * 3 + 1)]
    if row.find(want) >= 0:
        count += sum(row[i:i + 3] == want for i in range(0, len(row), 3))
sys.exit(0 if count >= least else 1)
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
    window kavrin
    main=$found
    shot "$main" main-dark
    # "Add a device" sits left of the menu button at the header's right end.
    click "$main" 454 33
    window "Add Device"
    add=$found
    shot "$add" add-device-dark
    click "$add" 190 180
    xdotool type --delay 40 "Test Phone"
    xdotool key Return
    window "Scan from kavrin App"
    qr=$found
    shot "$qr" qr-dark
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
    # -e: a base64url seed may begin with "-", which grep would take for options.
    if grep -qF -e "$seed" "$work/kavrin/server.log"; then fail "the device's key seed is in the log"; fi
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
      if [ $theme = light ]; then
        # The port taken by another program: the message names it, and OK
        # ends this start in order (exit code 0).
        python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::", int(sys.argv[1])))
print("bound", flush=True)
time.sleep(120)' "$port" >"$work/holder" &
        holder=$!
        wait_for 10 grep -q bound "$work/holder" || fail "the port could not be taken for the test"
        settings light
        run "$server" >"$work/out.log" 2>&1 &
        pid=$!
        window kavrin
        taken=$found
        shot "$taken" msg-port-$theme
        has_colour "$shots/msg-port-$theme.png" d80b00 0 20 || fail "the port message is not in the danger colour"
        grep -q "msg=\"cannot listen; exiting\" port=$port" "$work/kavrin/server.log" ||
          fail "no listen failure naming port $port"
        # The system's words for the socket's refusal, not its number.
        grep "msg=\"cannot listen; exiting\"" "$work/kavrin/server.log" | grep -q "socket address" ||
          fail "the listen failure does not say why in words"
        # OK at the bottom right of the 400 x 200 window; a click before the
        # first frame finds no button, so it is clicked until the program ends.
        for _ in $(seq 1 30); do
          click "$taken" 338 159 2>/dev/null || true
          grep -q 'msg="shutdown complete"' "$work/kavrin/server.log" && break
          sleep 0.5
        done
        rc=0
        wait "$pid" || rc=$?
        pid=""
        [ "$rc" = 0 ] || fail "the start with its port taken ended with $rc, want 0"
        kill "$holder"
        wait "$holder" 2>/dev/null || true
      fi
      # A folder where the crash log would be: the program cannot keep it
      # and says so in the system's message box (dark start).
      if [ $theme = dark ]; then mkdir -p "$work/kavrin/crash.log"; fi
      # A newer release that an earlier check recorded, and that check
      # recent: the bar shows and no check is made. A build shows the bar
      # only when it has an update server to ask, named here (nothing
      # answers there; it is not asked).
      ZEMBLAR_UPDATE_URL=http://127.0.0.1:9/kavrin.json start_server $theme "{\"update_check\": true, \"latest_version\": \"99.0.0\",
        \"last_update_check\": \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\"}"
      if [ $theme = dark ]; then
        window "kavrin is not recording a log"
        notice=$found
        shot "$notice" notice-nolog
        grep -q 'msg="could not open the crash log"' "$work/kavrin/server.log" ||
          fail "the crash log's failure is not in the log"
        # Its OK at the bottom centre; a click while the box is not yet
        # ready for it is lost, so it is clicked until the box goes.
        eval "$(xdotool getwindowgeometry --shell "$notice")"
        for _ in $(seq 1 20); do
          click "$notice" $((WIDTH / 2)) $((HEIGHT - 22)) 2>/dev/null || true
          gone "$notice" 2 && break
        done
        gone "$notice" 1 || fail "OK did not close the notice"
        # Later starts keep their crash log.
        rmdir "$work/kavrin/crash.log"
      fi
      window kavrin
      main=$found
      shot "$main" main-$theme
      if [ $theme = dark ]; then
        # The window shows the program's icon (its resource 1) where the
        # desktop shows a window's icon: the mark's blue, not wine's own.
        xprop -id "$main" -notype 32c _NET_WM_ICON >"$work/icon.txt" 2>&1 || true
        python3 - "$work/icon.txt" "$shots/main-icon.png" <<'PY' || fail "the main window does not show the program's icon: $(head -c 300 "$work/icon.txt")"
import struct, sys, zlib
text = open(sys.argv[1]).read()
values = [int(v) for v in text.partition("=")[2].replace(",", " ").split()]
found, largest = [], None
while len(values) >= 2:
    w, h = values[0], values[1]
    px, values = values[2:2 + w * h], values[2 + w * h:]
    # ARGB: left of the stem, halfway down, is the square's blue.
    p = px[(h // 2) * w + w * 15 // 100]
    a, r, b = p >> 24, (p >> 16) & 0xFF, p & 0xFF
    found.append((w, a == 255 and b > 200 and r < 80))
    if largest is None or w > largest[0]:
        largest = (w, h, px)
print("icon images:", found)
if largest:
    # The largest image as a PNG to look at (RGBA rows).
    w, h, px = largest
    rows = b"".join(b"\0" + b"".join(struct.pack(">I", ((v & 0xFFFFFF) << 8) | (v >> 24)) for v in px[y * w:(y + 1) * w])
                    for y in range(h))
    chunk = lambda k, d: struct.pack(">I", len(d)) + k + d + struct.pack(">I", zlib.crc32(k + d) & 0xFFFFFFFF)
    open(sys.argv[2], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                                  chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
sys.exit(0 if found and all(ok for _, ok in found) else 1)
PY
      fi
      # "Update Now" in the primary colour, in the bar at the bottom.
      has_colour "$shots/main-$theme.png" 0068da 520 500 || fail "no update bar in the main window ($theme)"
      # The menu button at the header's right end; its items "About",
      # "Testing", "Settings" and "Quit" hang below it.
      menu 84
      window "About kavrin"
      about=$found
      # The pointer off the windows before each picture.
      xdotool mousemove 1910 1070
      shot "$about" about-$theme
      has_colour "$shots/about-$theme.png" $surface || fail "About ($theme) lacks its surface colour"
      # The first licence opens under its name: the text takes the rows below.
      cp "$shots/about-$theme.png" "$work/about.png"
      click "$about" 200 272
      xdotool mousemove 1910 1070
      # Its text pushes the rows below it down.
      changed "$about" "$work/about.png" 0 300 420 460 || fail "a click on a licence changed nothing"
      shot "$about" about-licence-$theme
      close_with_keys "$about" About
      menu 162
      window Settings
      settings=$found
      xdotool mousemove 1910 1070
      shot "$settings" settings-$theme
      has_colour "$shots/settings-$theme.png" $surface || fail "Settings ($theme) lacks its surface colour"
      # Closed with Alt+F4: it lies over the main window's menu.
      close_with_keys "$settings" Settings
      menu 123
      window "Input Testing"
      testing=$found
      xdotool mousemove 1910 1070
      shot "$testing" testing-$theme
      has_colour "$shots/testing-$theme.png" $surface || fail "Input Testing ($theme) lacks its surface colour"
      if [ $theme = dark ]; then
        # A second start while this one does not answer (stopped): after
        # its tries it says so in a message of its own, in the saved theme,
        # and its OK ends it with 0; the first one runs on.
        holder=$(program_process) || fail "no process of the program"
        kill -STOP "$holder"
        (run "$server") >"$work/out2.log" 2>&1 &
        second=$!
        window kavrin "$main"
        running=$found
        shot "$running" msg-running-$theme
        has_colour "$shots/msg-running-$theme.png" ffffff 0 20 || fail "the message is not in the primary text colour"
        for _ in $(seq 1 30); do
          click "$running" 338 159 2>/dev/null || true
          kill -0 "$second" 2>/dev/null || break
          sleep 0.5
        done
        rc=0
        wait "$second" || rc=$?
        kill -CONT "$holder"
        [ "$rc" = 0 ] || fail "the second start ended with $rc, want 0"
        grep -q 'msg="another instance of kavrin is already running; exiting"' "$work/kavrin/server.log" ||
          fail "the second start did not log that it found the first one"
        stop_server
      else
        # The session ends (logoff or shutdown): wine asks every window of
        # the program, then ends it. The stop runs in order first.
        tray=$(xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n 1 || true)
        wineboot --end-session >/dev/null 2>&1 || fail "wineboot could not end the session"
        rc=0
        wait "$pid" || rc=$?
        pid=""
        [ "$rc" = 0 ] || fail "the program ended with $rc at the end of the session, want 0"
        grep -q 'msg="received signal" signal=shutdown' "$work/kavrin/server.log" ||
          fail "the end of the session did not ask the program to stop"
        tail -n 1 "$work/kavrin/server.log" | grep -q 'msg="shutdown complete"' ||
          fail "the log does not end with the orderly stop"
        # The tray icon went with the program (wine hides its own tray
        # window once it holds no icon).
        if [ -n "$tray" ]; then
          wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Wine System Tray\$'" ||
            fail "the tray icon stayed after the program ended"
        fi
      fi
    done
    echo "PASS: the update bar, About with a licence, Settings and Input Testing in both themes; a notice; the" \
      "already-running and port messages; an orderly stop at the end of the session"
    ;;
  notice-at-stop)
    # A notice nobody has dismissed when the program is asked to stop: the
    # stop runs in order and ends the program with 0, and the notice goes
    # with it; the exit does not wait for a click.
    mkdir -p "$work/kavrin/crash.log"
    start_server dark
    window "kavrin is not recording a log"
    notice=$found
    shot "$notice" notice-at-stop
    target=$(program_process) || fail "no process of the program"
    kill -INT "$target"
    wait_for 30 bash -c "! kill -0 $pid" || fail "the program still ran 30 s after the interrupt, its notice open"
    rc=0
    wait "$pid" || rc=$?
    pid=""
    [ "$rc" = 0 ] || fail "the program ended with $rc, want 0"
    tail -n 1 "$work/kavrin/server.log" | grep -q 'msg="shutdown complete"' ||
      fail "the log does not end with the orderly stop"
    gone "$notice" 5 || fail "the notice stayed after the program ended"
    echo "PASS: an open notice is closed as the program stops in order"
    ;;
  *)
    echo "unknown case $case"
    exit 2
    ;;
esac
