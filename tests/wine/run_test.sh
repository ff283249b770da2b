#!/usr/bin/env bash
# run_test.sh <wine> <program.exe> [args...]: runs a Windows test program
# under wine. A test program prints GoogleTest's first line as it starts; one
# that failed without printing anything never reached its own code (under load
# wine has been seen to fail a process's start-up without a word), so it is
# started once more, and said so. Any other result stands as it is.
set -u
wine=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
for try in 1 2; do
  "$wine" "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 0 ] || [ -s "$out" ]; then
    exit "$rc"
  fi
  [ "$try" -eq 1 ] && echo "run_test: $(basename "$1") ended with $rc before printing anything; starting it again"
done
exit "$rc"
