#!/usr/bin/env bash
# The maintenance verbs with the real program and a fake pkexec first on
# PATH, which records what it was asked and answers with a chosen exit code:
# - "--cleanup" with the prompt refused (126) exits 3, removes nothing and
#   keeps the start-on-login entry; accepted, it removes the entry, keeps the
#   settings folder and exits 0; with the machine part failing it still
#   removes the entry and exits 1;
# - "--cleanup-all" removes the settings folder and writes no log into it,
#   also when its standard error is a pipe that nobody reads any more;
# - Ctrl+C, a stop (TERM) or the terminal closing ends a verb that waits for
#   the administrator prompt, and the pkexec that shows the prompt with it;
# - "--provision --bogus" exits 1 before anything is asked;
# - "--add-firewall-rules" refuses a port that is not 1..65535 with exit 1,
#   and with no firewall active says so and exits 0;
# - "--cleanup-machine" in a process that is not elevated exits 1.
#
#   verbs_program_test.sh <zemblar-server>
set -uo pipefail
server=$1
# As root every verb would already be elevated: the program then runs as
# nobody, which can reach only the test's folder.
as_user=()
if [ "$(id -u)" = 0 ]; then
  if ! command -v setpriv >/dev/null; then
    echo "SKIP: runs as root without setpriv"
    exit 77
  fi
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# A copy that nobody can run wherever the build lies.
cp "$server" "$work/zemblar-server"
server=$work/zemblar-server
mkdir -p "$work/bin"
cat >"$work/bin/pkexec" <<'SH'
#!/bin/sh
printf '%s\n' "$*" >>"$PKEXEC_CALLS"
if [ -n "${PKEXEC_SLEEP:-}" ]; then
  echo "pid $$" >>"$PKEXEC_CALLS"
  exec sleep "$PKEXEC_SLEEP"
fi
exit "$PKEXEC_EXIT"
SH
chmod 755 "$work/bin/pkexec"
# The program reaches no tool of this machine: only that pkexec, the
# stand-ins of tests/systemtools, and the harmless tools it and the fake
# use.
ln -s "$(command -v sleep)" "$work/bin/sleep"
ln -s "$(command -v timeout)" "$work/bin/timeout"
systemtools=$(cd "$(dirname "$0")/../../../tests/systemtools" && pwd)
mkdir -p "$work/root"
prog=(env PATH="$work/bin:$systemtools" KAVRIN_SYSTEM_ROOT="$work/root" "$server")
export PKEXEC_CALLS=$work/calls
export XDG_CONFIG_HOME=$work/config
settings=$XDG_CONFIG_HOME/kavrin
entry=$XDG_CONFIG_HOME/autostart/KavrinServer.desktop

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# A settings folder with a configuration and a log-on entry, as a user has.
fresh() {
  rm -rf "$XDG_CONFIG_HOME" "$PKEXEC_CALLS"
  mkdir -p "$settings" "$(dirname "$entry")"
  echo '{}' >"$settings/server.json"
  printf '[Desktop Entry]\nType=Application\nExec="/opt/kavrin/zemblar-server" --autostart\n' >"$entry"
  : >"$PKEXEC_CALLS"
  chmod 666 "$PKEXEC_CALLS"
  if [ ${#as_user[@]} -gt 0 ]; then
    chown -R 65534:65534 "$XDG_CONFIG_HOME"
  fi
}

# run <pkexec exit> <expected exit> <args...>: runs the verb; its standard
# error is in $work/err.
run() {
  local pk=$1 want=$2
  shift 2
  PKEXEC_EXIT=$pk "${as_user[@]}" "${prog[@]}" "$@" 2>"$work/err"
  local got=$?
  [ "$got" = "$want" ] || fail "$* (pkexec $pk): exit $got, want $want"
}

expect_log() {
  grep -qF -- "$1" "$2" || fail "no \"$1\" in $2: $(cat "$2" 2>/dev/null)"
}

calls() { cat "$PKEXEC_CALLS" 2>/dev/null; }

# running <pid>: the process has not ended (one that ended but whose orphan
# nobody has collected yet counts as ended).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' <<<"$stat")" != Z ]
}

# Refused prompt.
fresh
run 126 3 --cleanup
[ -f "$entry" ] || fail "--cleanup refused: the log-on entry was removed"
[ "$(calls)" = "$server --cleanup-machine" ] || fail "--cleanup: pkexec got \"$(calls)\""
expect_log 'msg="uninstall: administrator prompt refused; nothing removed"' "$settings/server.log"
expect_log 'level=WARN' "$settings/server.log"

# Accepted prompt.
fresh
run 0 0 --cleanup
[ ! -e "$entry" ] || fail "--cleanup: the log-on entry stayed"
[ -f "$settings/server.json" ] || fail "--cleanup removed the settings"
expect_log 'msg="cleanup: removing the Start on Login entry"' "$settings/server.log"

# The machine part fails.
fresh
run 1 1 --cleanup
[ ! -e "$entry" ] || fail "--cleanup with a failed machine part: the log-on entry stayed"
expect_log 'msg="uninstall: elevated machine cleanup failed" error="elevated process exited with code 1"' \
  "$settings/server.log"

# The settings folder goes, and no log is written into it.
fresh
run 0 0 --cleanup-all
[ ! -e "$settings" ] || fail "--cleanup-all left $(ls -A "$settings")"
[ ! -e "$entry" ] || fail "--cleanup-all: the log-on entry stayed"
expect_log "msg=\"cleanup: removed the settings folder\" path=$settings" "$work/err"

# Standard error is a pipe whose reader has gone (the installer stopped
# reading): the verb still does its whole job and says so by its exit code.
fresh
mkfifo "$work/gone"
exec {both}<>"$work/gone"
exec {gone}>"$work/gone"
exec {both}<&-
PKEXEC_EXIT=0 "${as_user[@]}" "${prog[@]}" --cleanup-all 2>&"$gone"
got=$?
exec {gone}>&-
[ "$got" = 0 ] || fail "--cleanup-all with standard error gone: exit $got, want 0"
[ ! -e "$settings" ] || fail "--cleanup-all with standard error gone left $(ls -A "$settings")"
[ ! -e "$entry" ] || fail "--cleanup-all with standard error gone: the log-on entry stayed"

# Refused with the folder in place: it stays, and still gets no log.
fresh
run 126 3 -v --cleanup-all
[ -f "$settings/server.json" ] || fail "--cleanup-all refused: the settings went"
[ ! -e "$settings/server.log" ] || fail "--cleanup-all wrote a log into the settings folder"

# Ctrl+C, a stop, or the terminal closing, while the administrator prompt
# waits ends the verb at once (a terminal's Ctrl+C reaches a program with
# SIGINT at its default), and pkexec with it: the signal goes to the verb
# alone, as a service manager's or kill's would.
for sig in INT HUP TERM; do
  fresh
  PKEXEC_EXIT=0 PKEXEC_SLEEP=60 python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' "${as_user[@]}" "${prog[@]}" --cleanup 2>"$work/err" &
  verb=$!
  for _ in $(seq 1 100); do
    grep -q '^pid ' "$PKEXEC_CALLS" && break
    sleep 0.1
  done
  grep -q '^pid ' "$PKEXEC_CALLS" || fail "--cleanup did not ask pkexec"
  kill -"$sig" "$verb"
  for _ in $(seq 1 50); do
    kill -0 "$verb" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$verb" 2>/dev/null; then
    fail "--cleanup kept waiting for the prompt after SIG$sig"
    kill -KILL "$verb"
  fi
  wait "$verb" 2>/dev/null
  got=$?
  want=$((128 + $(kill -l "$sig")))
  [ "$got" = "$want" ] || fail "--cleanup stopped by SIG$sig: exit $got, want $want"
  [ -f "$entry" ] || fail "--cleanup stopped by SIG$sig removed the log-on entry"
  prompt=$(sed -n 's/^pid //p' "$PKEXEC_CALLS")
  for _ in $(seq 1 50); do
    running "$prompt" || break
    sleep 0.1
  done
  if running "$prompt"; then
    fail "pkexec kept waiting after the verb was stopped by SIG$sig"
    kill -KILL "$prompt" 2>/dev/null || true
  fi
done

# Bad provisioning arguments: nothing is asked or installed.
fresh
run 0 1 --provision --vigem --bogus
[ ! -s "$PKEXEC_CALLS" ] || fail "--provision --bogus asked pkexec: $(calls)"
expect_log 'msg="provision: bad arguments" error="provision: unknown argument \"--bogus\""' "$settings/server.log"

# Ports of the firewall verb.
for port in abc 0 65536 70000 -1 ""; do
  fresh
  run 0 1 --add-firewall-rules "$port"
  [ ! -s "$PKEXEC_CALLS" ] || fail "--add-firewall-rules \"$port\" asked pkexec: $(calls)"
  expect_log 'msg="firewall rules failed"' "$settings/server.log"
done

# No firewall active (firewalld not running, no ufw): said, and nothing asked.
fresh
run 0 0 --add-firewall-rules 4444
[ ! -s "$PKEXEC_CALLS" ] || fail "--add-firewall-rules with no firewall asked pkexec: $(calls)"
expect_log 'msg="no firewall is active; nothing to do" port=4444' "$work/err"

# The machine part on its own needs rights this process lacks.
fresh
run 0 1 --cleanup-machine
[ ! -s "$PKEXEC_CALLS" ] || fail "--cleanup-machine asked pkexec: $(calls)"
expect_log 'msg="cleanup: --cleanup-machine needs administrator rights"' "$settings/server.log"

# The gamepad device is out of reach here: provisioning asks for rights once,
# for the gamepad alone, and a refusal is an ordinary failure.
if [ ! -w /dev/uinput ]; then
  fresh
  run 126 1 --provision --vigem
  [ "$(calls)" = "$server --provision --vigem" ] || fail "--provision: pkexec got \"$(calls)\""
fi

exit $failed
