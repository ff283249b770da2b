#!/usr/bin/env bash
# The keymap is the X server's, shared with every other program: text typed
# from a paired simulated phone goes out on spare key codes that the program
# binds for it. A layout loaded again between two texts (setxkbmap, which
# replaces the keymap whole and with it the program's bindings) is seen: the
# character is bound again. An orderly stop empties the program's codes,
# also after another program changed a key of the layout between two texts
# (as xmodmap does, one code at a time); a key code that another program
# took from the program meanwhile keeps what that program bound on it.
#
#   keymap_test.sh <zemblar-server> <kavrin-simdevice>
#
# Linux; the server's input goes to $DISPLAY (without one the test is
# skipped: exit 77).
server=$1
sim=$2
source "$(dirname "$0")/lib.sh"
need_display
need_tools xmodmap setxkbmap
make_work
private_home "$work"
settings=$XDG_CONFIG_HOME/kavrin

# The keymap's lines that bind <keysym name>.
bound() {
  xmodmap -pke | grep -E " $1( |\$)" || true
}
# has_binding <keysym name>
has_binding() {
  [ -n "$(bound "$1")" ]
}

out=$("$sim" pair phone 2>&1) || fail "pairing: $out"
set_free_port "$settings/server.json"
log=$work/server.log
"$server" >"$log" 2>&1 &
pid=$!
procs+=("$pid")
wait_ready "$log" "$pid"

# Typed, and bound while it is.
out=$("$sim" connect "127.0.0.1:$port" text $'\U0001F3A8' 2>&1) || fail "first text: $out"
wait_until 30 "the first text was not typed" has_binding U0001F3A8
setxkbmap -layout us
! has_binding U0001F3A8 || fail "the layout loaded again kept the binding: $(bound U0001F3A8)"
out=$("$sim" connect "127.0.0.1:$port" text $'\U0001F3A8' 2>&1) || fail "the text again: $out"
wait_until 30 "the text typed again after the layout was loaded was not bound again" has_binding U0001F3A8
# Another program changes a key of the layout (US Q types a).
before_q=$(xmodmap -pke | grep -E '^keycode +24 =')
xmodmap -e 'keycode 24 = a A'
out=$("$sim" connect "127.0.0.1:$port" text $'\U0001F451' 2>&1) || fail "second text: $out"
wait_until 30 "the second text was not typed" has_binding U0001F451
# Another program types with the same trick, on the code that holds the
# crown.
crown=$(bound U0001F451 | awk '{print $2}')
xmodmap -e "keycode $crown = F35 F35"

kill -INT "$pid"
wait_until 30 "no orderly stop within 30 s" grep -qF 'msg="shutdown complete"' "$log"
wait "$pid" || fail "the server exited with $?"
forget "$pid"

left=$(bound U0001F3A8)
theirs=$(bound F35)
# The machine as it was.
xmodmap -e "keycode $crown =" -e "$before_q"
[ -z "$left" ] || fail "a binding of the program's was left in the keymap: $left"
[[ $theirs =~ ^keycode\ +$crown\ =\ F35\ F35 ]] || fail "another program's binding was emptied: '$theirs'"
echo "PASS: the keymap holds no binding of the program's after its stop, and the other program's binding stays"
