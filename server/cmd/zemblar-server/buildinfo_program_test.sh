#!/usr/bin/env bash
# What the build tells the program reaches its records: the start record
# names the version and the toolkit's revision, and the crash log's banner
# shows both ("<version> (ruvo <revision>)", the version alone when the
# revision is "unknown").
#
#   buildinfo_program_test.sh <zemblar-server> <version> <revision>
#
# Runs on an X server of its own (DISPLAY set).
server=$1
version=$2
revision=$3
source "$(dirname "$0")/../../../tests/program/lib.sh"
need_tools python3
need_display
make_work
private_home
export XDG_SESSION_ID=build
use_free_port

"$server" -autostart >"$work/server.log" 2>&1 &
pid=$!
procs+=("$pid")
wait_ready "$work/server.log" "$pid"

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
forget "$pid"
[ $rc -eq 0 ] || fail "exit code $rc"
echo "PASS: version $version, ruvo $revision"
