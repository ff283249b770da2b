#!/usr/bin/env bash
# The program run for real, one case per call: its exits, its log and its
# orderly stop.
#
#   run_test.sh <zemblar-server> <case>
#
# The settings folder is a fresh one of the test's own (XDG_CONFIG_HOME);
# cases that get as far as the input backend need an X display (without one
# they are skipped: exit 77).
server=$1
case=$2
source "$(dirname "$0")/lib.sh"
make_work
export XDG_CONFIG_HOME=$work
out=$work/out
show_logs() {
  echo "--- program output"
  cat "$out" 2>/dev/null || true
}

# Starts the server in the background and waits until it is ready.
start_server() {
  "$server" >"$out" 2>&1 &
  pid=$!
  procs+=("$pid")
  wait_ready "$out" "$pid"
}

# Waits for the server to end; sets rc.
wait_server() {
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the server did not end within 30 s"
  rc=0
  wait "$pid" || rc=$?
  forget "$pid"
}

# The server's threads that block every real-time signal, "tid name" a line:
# a graphics driver's threads do, so the crash report cannot ask them for
# their stacks, whichever of those signals it asks with. One process for
# all threads (a process per thread takes seconds under load).
signal_blocking_threads() {
  local file mask tid name
  # "/proc/<pid>/task/<tid>/status:SigBlk:<tab><mask>", signal 1 in the lowest bit.
  grep -H '^SigBlk:' /proc/"$pid"/task/*/status 2>/dev/null | while IFS=$'\t' read -r file mask; do
    (((16#$mask >> 33 & 0x7fffffff) == 0x7fffffff)) || continue
    tid=${file%/status:SigBlk:}
    tid=${tid##*/}
    read -r name <"/proc/$pid/task/$tid/comm" 2>/dev/null && echo "$tid $name"
  done
  return 0
}

# The records of the given messages appear in this order.
in_order() {
  local line=0 msg n
  for msg in "$@"; do
    n=$(grep -n "msg=\"$msg\"" "$out" | head -1 | cut -d: -f1)
    [ -n "$n" ] || fail "no record \"$msg\""
    [ "$n" -gt "$line" ] || fail "\"$msg\" out of order"
    line=$n
  done
}

case $case in
  unknown-flag)
    rc=0
    "$server" --nope >"$out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "exit code $rc, want 2"
    grep -q 'flag provided but not defined: -nope' "$work/err" || fail "no complaint about the flag on stderr"
    grep -q '^Usage of zemblar-server' "$work/err" || fail "no usage on stderr"
    [ ! -s "$out" ] || fail "something on stdout"
    ;;
  help)
    rc=0
    "$server" -h >"$out" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || fail "exit code $rc, want 0"
    grep -q '^Usage of zemblar-server' "$out" || fail "no usage"
    # Each maintenance verb has its line.
    for verb in --provision --install-vigem-driver --add-firewall-rules --cleanup --cleanup-all --cleanup-machine; do
      grep -q "^  $verb[ 	]" "$out" || fail "no line for $verb in the usage"
    done
    [ ! -e "$work/kavrin" ] || fail "help made the settings folder"
    ;;
  terminate | interrupt | hangup)
    # A stop from outside: the service manager's, Ctrl+C, or the terminal
    # the program was started from closing.
    declare -A signal_of=([terminate]=TERM [interrupt]=INT [hangup]=HUP)
    need_display
    use_free_port
    start_server
    kill -"${signal_of[$case]}" "$pid"
    wait_server
    [ "$rc" -eq 0 ] || fail "exit code $rc, want 0"
    in_order "kavrin Server ready" "received signal" "shutting down" "server stopped listening" "shutdown complete"
    # The log file holds the same records, and the crash log this start's banner.
    grep -q 'msg="shutdown complete"' "$work/kavrin/server.log" || fail "no log file with the records"
    grep -Eq "^=== kavrin-server .* started .* \(.* linux/amd64, pid [0-9]+\) ===\$" "$work/kavrin/crash.log" ||
      fail "no banner in crash.log: $(cat "$work/kavrin/crash.log")"
    ;;
  crash)
    # A fatal signal from outside: the report holds the stack of every thread,
    # and names those that cannot be asked for theirs. Started as a user
    # starts it, with the main window, once its graphics driver has started
    # its threads (the same ones on two looks in a row).
    need_display
    use_free_port
    start_server
    blocking="" previous=""
    for _ in $(seq 1 600); do
      blocking=$(signal_blocking_threads)
      [ -n "$blocking" ] && [ "$blocking" = "$previous" ] && break
      previous=$blocking
      kill -0 "$pid" 2>/dev/null || fail "the server ended before its main window was up"
      sleep 0.1
    done
    if [ -z "$blocking" ] || [ "$blocking" != "$previous" ]; then
      fail "the graphics driver's threads did not settle within a minute of the start"
    fi
    kill -SEGV "$pid"
    wait_server
    [ "$rc" -eq $((128 + 11)) ] || fail "exit code $rc, want the signal's"
    crash=$work/kavrin/crash.log
    grep -q '^fatal error: SIGSEGV (signal 11) in thread ' "$crash" || fail "no crash report: $(cat "$crash")"
    threads=$(grep -c '^thread [0-9]' "$crash")
    [ "$threads" -ge 4 ] || fail "only $threads threads in the report: $(cat "$crash")"
    grep -q 'did not answer' "$crash" && fail "a thread did not answer: $(cat "$crash")"
    grep -q '^thread [0-9]* (.*): blocks signals, not asked$' "$crash" ||
      fail "no thread named as blocking signals: $(cat "$crash")"
    # Each is named, as blocking or, when it was only blocking them for a
    # moment or took the fatal signal itself, with its stack.
    report=$(<"$crash")
    while read -r tid name; do
      [[ $report == *"thread $tid ($name)"* ]] || fail "thread $tid ($name) not named in the report: $report"
    done <<<"$blocking"
    tail -n1 "$crash" | grep -q '^end of crash report$' || fail "the report did not end"
    ;;
  jump)
    # A worker jumps to an address where there is no code (a call through a
    # damaged function pointer): the report still holds the call that went
    # there, named from the program's symbols, every other thread, the
    # build and its end.
    address=$3 trigger=$4
    need_display
    need_tools readelf
    [ -f "$trigger" ] || { echo "SKIP: the test's library $trigger is not built"; exit 77; }
    use_free_port
    mkfifo "$work/jump"
    KAVRIN_TEST_JUMP_FIFO=$work/jump LD_PRELOAD=$trigger "$server" >"$out" 2>&1 &
    pid=$!
    procs+=("$pid")
    wait_ready "$out" "$pid"
    grep -qF "$trigger" /proc/"$pid"/maps || fail "the test's library was not loaded"
    # Its threads, once the same on two looks in a row.
    threads="" previous=""
    for _ in $(seq 1 120); do
      threads=$(ls /proc/"$pid"/task 2>/dev/null | sort -n | tr '\n' ' ')
      [ -n "$threads" ] && [ "$threads" = "$previous" ] && break
      previous=$threads
      kill -0 "$pid" 2>/dev/null || fail "the server ended before the jump"
      sleep 0.5
    done
    [ "$threads" = "$previous" ] || fail "the program's threads did not settle within a minute"
    # The library's thread reads the FIFO; a write that finds no reader
    # would wait for good.
    timeout 10 bash -c 'echo "$1" >"$2"' _ "$address" "$work/jump" || fail "the test's library did not take the address"
    wait_server
    [ "$rc" -eq $((128 + 11)) ] || fail "exit code $rc, want the signal's"
    crash=$work/kavrin/crash.log
    report=$(<"$crash")
    grep -q "^fatal error: SIGSEGV (signal 11) at address $address in thread " "$crash" ||
      fail "no crash report: $report"
    id=$(readelf -n "$server" | sed -n 's/^ *Build ID: *//p')
    grep -qxF "program $(readlink -f "$server"), build id $id" "$crash" || fail "no build id $id: $report"
    # The failing thread: where it went, then the call that went there.
    grep -A1 '^thread [0-9]* (kavrin-jumper), the failing one:$' "$crash" | tail -n1 |
      grep -qxF "$address: no code at this address" || fail "no bad address in the failing thread: $report"
    grep -A2 '^thread [0-9]* (kavrin-jumper), the failing one:$' "$crash" | tail -n1 |
      grep -q '(kavrin_test_call_damaged_pointer+0x' || fail "no caller of the bad address: $report"
    grep -q 'zemblar-server(_ZN6kavrin8crashlog12_GLOBAL__N_117startWithAltStackEPv+0x[0-9a-f]*) \[0x' "$crash" ||
      fail "no frame named from the program's symbols: $report"
    # Each by its name, with its stack, as blocking signals or, under a load
    # that keeps it from answering in time, as not answering.
    for tid in $threads; do
      [[ $report == *$'\n'"thread $tid ("* ]] || fail "thread $tid not in the report: $report"
    done
    tail -n1 "$crash" | grep -q '^end of crash report$' || fail "the report did not end: $report"
    ;;
  threads-refused)
    # The system gives the program no thread: none at all, or none for what
    # its own task starts (the wait for a stop request among them). The start
    # fails as a failed start does, logged as fatal with exit code 1; the
    # throw ended the program with a crash report.
    which=$3 refuser=$4
    [ -f "$refuser" ] || { echo "SKIP: the test's library $refuser is not built"; exit 77; }
    declare -A error_of=([all]="no thread to run the program on: "
      [others]="stop requests: no thread to wait for them\"")
    rc=0
    # The library for the program alone: built with the program's sanitizers,
    # it loads only where their runtime is.
    timeout 60 env KAVRIN_TEST_REFUSE_THREADS="$which" LD_PRELOAD="$refuser" "$server" >"$out" 2>&1 || rc=$?
    [ "$rc" -eq 1 ] || fail "exit code $rc, want 1"
    grep -qF "level=ERROR msg=fatal error=\"${error_of[$which]}" "$out" || fail "no fatal record naming the thread"
    crash=$work/kavrin/crash.log
    grep -q '^fatal error' "$crash" && fail "a crash report: $(cat "$crash")"
    grep -q 'terminate' "$out" && fail "ended by terminate"
    ;;
  threads-run-out)
    # The system runs out of threads as the program starts listening (a
    # library of the test's refuses every thread once the port is bound):
    # the message says so instead of blaming another program, and since it
    # cannot show either, it is logged and taken as closed; the main window,
    # the answers to later starts and the first update check are each
    # logged as without a thread. Start-up runs to its end and the program
    # quits with exit code 0. Each refused thread ended the program.
    refuser=$3
    [ -f "$refuser" ] || { echo "SKIP: the test's library $refuser is not built"; exit 77; }
    need_display
    use_free_port
    rc=0
    timeout 60 env KAVRIN_TEST_REFUSE_THREADS="listening:$port" LD_PRELOAD="$refuser" "$server" >"$out" 2>&1 ||
      rc=$?
    [ "$rc" -eq 0 ] || fail "exit code $rc, want 0"
    grep -q "msg=\"cannot listen; exiting\" port=$port" "$out" || fail "no listen failure naming port $port"
    grep -F 'level=ERROR msg="a message could not be shown"' "$out" |
      grep -qF "message=\"kavrin cannot listen on port $port.\\n\\nThe system has no threads left to give kavrin." ||
      fail "no record of the message that names the missing threads"
    grep -q 'Another program is using that port' "$out" && fail "the message blames another program"
    for msg in "a window could not open: no thread for it" \
      "later starts of kavrin will not open its window: no thread to answer them" \
      "update check skipped: no thread for it"; do
      grep -qF "level=ERROR msg=\"$msg\"" "$out" || fail "no record \"$msg\""
    done
    in_order "cannot listen; exiting" "kavrin Server ready" "quit requested" "shutdown complete"
    crash=$work/kavrin/crash.log
    grep -q '^fatal error' "$crash" && fail "a crash report: $(cat "$crash")"
    grep -q 'terminate' "$out" && fail "ended by terminate"
    ;;
  later-start)
    # One copy per settings folder, whatever the environment: a start with a
    # runtime folder and one without (from cron or su) on the same settings
    # meet, either way round, and the later one asks the running one for its
    # window and ends.
    need_display
    use_free_port
    mkdir -m 700 "$work/runtime"
    with_runtime=(env XDG_RUNTIME_DIR="$work/runtime")
    without_runtime=(env -u XDG_RUNTIME_DIR -u XDG_SESSION_ID)
    if [ "$3" = runtime-first ]; then
      first=("${with_runtime[@]}") later=("${without_runtime[@]}")
    else
      first=("${without_runtime[@]}") later=("${with_runtime[@]}")
    fi
    "${first[@]}" "$server" >"$out" 2>&1 &
    pid=$!
    procs+=("$pid")
    wait_ready "$out" "$pid"
    rc=0
    timeout 60 "${later[@]}" "$server" >"$work/later" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || fail "the later start ended with $rc, want 0: $(cat "$work/later")"
    grep -q 'msg="kavrin is already running; asked it to show its window, exiting"' "$work/later" ||
      fail "the later start did not reach the running one: $(cat "$work/later")"
    wait_until 30 "the running copy was not asked for its window" \
      grep -q 'msg="a later start of kavrin asked for the main window"' "$out"
    kill -0 "$pid" 2>/dev/null || fail "the running copy ended"
    kill -TERM "$pid"
    wait_server
    [ "$rc" -eq 0 ] || fail "exit code $rc, want 0"
    ;;
  port-in-use)
    need_display
    use_free_port
    python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::", int(sys.argv[1])))
print("bound", flush=True)
time.sleep(120)' "$port" >"$work/holder" &
    procs+=($!)
    for _ in $(seq 1 100); do grep -q bound "$work/holder" && break; sleep 0.1; done
    "$server" >"$out" 2>&1 &
    pid=$!
    procs+=("$pid")
    # The message waits for the person: OK, at the bottom right of the
    # 400 x 200 window (1 dp = 1 px here).
    # A click before its first frame finds no button, so OK is clicked
    # until the program ends.
    dialog=$(timeout 60 xdotool search --sync --name '^kavrin$' | head -1) || fail "no message window"
    kill -0 "$pid" 2>/dev/null || fail "the program ended without waiting for OK"
    for _ in $(seq 1 60); do
      xdotool mousemove --window "$dialog" 338 159 click 1 2>/dev/null || true
      for _ in $(seq 1 5); do
        kill -0 "$pid" 2>/dev/null || break 2
        sleep 0.1
      done
    done
    wait_server
    [ "$rc" -eq 0 ] || fail "exit code $rc, want 0"
    grep -q "msg=\"cannot listen; exiting\" port=$port" "$out" || fail "no listen failure naming port $port"
    in_order "cannot listen; exiting" "kavrin Server ready" "quit requested" "shutdown complete"
    ;;
  stderr-gone | stderr-gone-crash)
    # Standard error is a pipe whose reader has gone (the program's output
    # was piped into a pager that was quit): the program runs on, records
    # its log in the file, and stops in order; a crash is still reported in
    # crash.log.
    need_display
    use_free_port
    mkfifo "$work/err"
    # Opened for reading and writing, the pipe does not wait for a reader;
    # the last reader goes before the program starts.
    exec {both}<>"$work/err"
    exec {errw}>"$work/err"
    exec {both}<&-
    "$server" >/dev/null 2>&"$errw" &
    pid=$!
    procs+=("$pid")
    exec {errw}>&-
    out=$work/kavrin/server.log
    wait_ready "$out" "$pid"
    if [ "$case" = stderr-gone ]; then
      kill -TERM "$pid"
      wait_server
      [ "$rc" -eq 0 ] || fail "exit code $rc, want 0"
      in_order "kavrin Server ready" "received signal" "shutting down" "shutdown complete"
    else
      kill -SEGV "$pid"
      wait_server
      [ "$rc" -eq $((128 + 11)) ] || fail "exit code $rc, want the signal's"
      crash=$work/kavrin/crash.log
      grep -q '^fatal error: SIGSEGV (signal 11) in thread ' "$crash" || fail "no crash report: $(cat "$crash")"
      tail -n1 "$crash" | grep -q '^end of crash report$' || fail "the report did not end: $(cat "$crash")"
    fi
    ;;
  stderr-closed)
    # Started with standard error closed (2>&-): the log file, opened first,
    # must not become standard error too, which wrote every record twice.
    need_display
    use_free_port
    "$server" >/dev/null 2>&- &
    pid=$!
    procs+=("$pid")
    out=$work/kavrin/server.log
    wait_ready "$out" "$pid"
    kill -TERM "$pid"
    wait_server
    [ "$rc" -eq 0 ] || fail "exit code $rc, want 0"
    n=$(grep -c 'msg="kavrin Server ready"' "$out")
    [ "$n" -eq 1 ] || fail "\"kavrin Server ready\" $n times in server.log"
    ;;
  damaged-config)
    # A settings file that cannot be read at all. Without a display the
    # program ends at once with code 1; with one it says so in a message
    # window first, and ends once the person has closed it (here: Return).
    need_display
    mkdir -p "$work/kavrin/server.json"
    rc=0
    DISPLAY= timeout 60 "$server" >"$out" 2>&1 || rc=$?
    [ "$rc" -eq 1 ] || fail "without a display: exit code $rc, want 1"
    grep -q 'level=ERROR msg=fatal error="load config: read config: ' "$out" || fail "no fatal record"
    "$server" >"$out" 2>&1 &
    pid=$!
    procs+=("$pid")
    dialog=$(timeout 60 xdotool search --sync --name '^kavrin$' | head -1) || fail "no message window"
    grep -q 'level=ERROR msg="kavrin cannot start" .*server.json: Is a directory' "$out" ||
      fail "no record of what the message says"
    kill -0 "$pid" 2>/dev/null || fail "the program ended without waiting for the person"
    grep -q 'msg=fatal' "$out" && fail "fatal before the message was closed"
    # Return answers the message once its window has the focus and takes keys
    # (after its first frame): pressed until the program ends.
    for _ in $(seq 1 60); do
      xdotool windowfocus --sync "$dialog" key Return 2>/dev/null || true
      for _ in $(seq 1 5); do
        kill -0 "$pid" 2>/dev/null || break 2
        sleep 0.1
      done
    done
    rc=0
    wait "$pid" || rc=$?
    forget "$pid"
    [ "$rc" -eq 1 ] || fail "exit code $rc, want 1"
    grep -q 'level=ERROR msg=fatal error="load config: read config: ' "$out" || fail "no fatal record"
    ;;
  *)
    echo "unknown case $case"
    exit 2
    ;;
esac
echo "PASS: $case"
