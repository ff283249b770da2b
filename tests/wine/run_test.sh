#!/usr/bin/env bash
# run_test.sh [--gtest] <wine> <program.exe> [args...]: runs a Windows
# program under wine. A test program prints GoogleTest's first line as it
# starts; one that failed without printing anything never reached its own
# code (under load wine has been seen to fail a process's start-up without a
# word), so it is started once more, and said so. Likewise one that ran past
# its time limit: under load wine has been seen to leave a thread hanging in
# its own start-up (in the thread library, before the thread's function),
# about one start in 30 of a program that starts many short-lived threads. A
# program that hangs twice fails. With --gtest the program is a GoogleTest
# program: its exit code 0 counts only with GoogleTest's result line
# ("[  PASSED  ] N tests."), since a program that ended early (a thread's
# exit of the whole process, or wine ending it) can end with 0 and no
# result. Any other result stands as it is.
set -u
gtest=false
if [ "${1:-}" = --gtest ]; then
  gtest=true
  shift
fi
wine=$1
shift
# Longer than any test program takes under wine on two loaded cores; two of
# them fit in the run's limit for one test.
limit=${KAVRIN_WINE_TEST_LIMIT:-240}
out=$(mktemp)
# On a display without a window manager, WM_STATE kept as one would keep it
# (wm_state.py): else wine waits 2 s for it at every window the program
# hides or closes. Ended by its id with this run.
helper=""
if [ -n "${DISPLAY:-}" ]; then
  python3 "$(dirname "$0")/wm_state.py" </dev/null >/dev/null 2>&1 &
  helper=$!
fi
trap 'rm -f "$out"; [ -z "$helper" ] || kill "$helper" 2>/dev/null' EXIT
rc=0
for try in 1 2; do
  timeout --kill-after=10 "$limit" "$wine" "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    [ "$try" -eq 1 ] && echo "run_test: $(basename "$1") still ran after ${limit}s; starting it again"
    continue
  fi
  if [ "$rc" -eq 0 ] && $gtest && ! tr -d '\r' <"$out" | grep -qE '^\[  PASSED  \] [0-9]+ tests?\.'; then
    echo "run_test: $(basename "$1") ended with 0 but without GoogleTest's result; a failure"
    exit 1
  fi
  if [ "$rc" -eq 0 ] || [ -s "$out" ]; then
    exit "$rc"
  fi
  [ "$try" -eq 1 ] && echo "run_test: $(basename "$1") ended with $rc before printing anything; starting it again"
done
exit "$rc"
