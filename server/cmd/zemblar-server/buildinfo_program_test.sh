#!/usr/bin/env bash
# What the build tells the program reaches its records: the start record
# names the version and the toolkit's revision, and the crash log's banner
# shows both ("<version> (ruvo <revision>)", the version alone when the
# revision is "unknown").
#
#   buildinfo_program_test.sh <zemblar-server> <version> <revision>
#
# Runs on an X server of its own (DISPLAY set).
set -euo pipefail
server=$1
version=$2
revision=$3
export KAVRIN_ADVERTISE=off
command -v python3 >/dev/null || { echo "SKIP: needs python3"; exit 77; }
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display"; exit 77; }

work=$(mktemp -d)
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
  cat "$work/server.log" 2>/dev/null || true
  exit 1
}

export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime XDG_SESSION_ID=build
mkdir -p "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_CONFIG_HOME/kavrin" "$XDG_RUNTIME_DIR"
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"port": %d}\n' "$port" >"$XDG_CONFIG_HOME/kavrin/server.json"

"$server" -autostart >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -qF 'msg="kavrin Server ready"' "$work/server.log" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
  sleep 0.1
done
grep -qF 'msg="kavrin Server ready"' "$work/server.log" || fail "the program did not come up"

[ -n "$version" ] || fail "the build names no version"
grep -qE "msg=\"starting kavrin Server\" version=$version ruvo=$revision( |\$)" "$work/server.log" ||
  fail "the start record does not name version $version and ruvo $revision"
if [ "$revision" = unknown ]; then
  shown=$version
else
  shown="$version (ruvo $revision)"
fi
grep -qF "=== kavrin-server $shown started " "$XDG_CONFIG_HOME/kavrin/crash.log" ||
  fail "the banner does not show \"$shown\": $(cat "$XDG_CONFIG_HOME/kavrin/crash.log")"

kill -INT "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ $rc -eq 0 ] || fail "exit code $rc"
echo "PASS: version $version, ruvo $revision"
