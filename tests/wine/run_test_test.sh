#!/usr/bin/env bash
# run_test.sh with a stand-in for wine that prints a given output and ends
# with a given code: which results stand and which fail.
#
#   run_test_test.sh <run_test.sh>
set -euo pipefail
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The stand-in: "wine <output file> <code>", the output with wine's line ends.
cat >"$work/wine" <<'SH'
#!/usr/bin/env bash
sed 's/$/\r/' "$1"
exit "$2"
SH
chmod +x "$work/wine"
passed='[==========] Running 2 tests from 1 test suite.
[       OK ] A.B (0 ms)
[==========] 2 tests from 1 test suite ran. (3 ms total)
[  PASSED  ] 2 tests.'
one='[==========] Running 1 test from 1 test suite.
[==========] 1 test from 1 test suite ran. (3 ms total)
[  PASSED  ] 1 test.'
started='[==========] Running 2 tests from 1 test suite.
[ RUN      ] A.B'
failed="$started
[  FAILED  ] 1 test, listed below:"
status=0
# name | --gtest or not | output | exit code | the runner's exit code
while IFS='|' read -r name mode output code want; do
  printf '%b' "$output" >"$work/out"
  got=0
  # shellcheck disable=SC2086
  "$runner" $mode "$work/wine" "$work/out" "$code" >"$work/log" 2>&1 || got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: the runner ended with $got, want $want"
    sed 's/^/  /' "$work/log"
    status=1
  else
    echo "ok: $name"
  fi
done <<EOF2
passed|--gtest|${passed//$'\n'/\\n}|0|0
one test passed|--gtest|${one//$'\n'/\\n}|0|0
started, then 0 without a result|--gtest|${started//$'\n'/\\n}|0|1
0 and nothing printed|--gtest||0|1
a failure stands|--gtest|${failed//$'\n'/\\n}|1|1
not GoogleTest: 0 without a result stands||Usage of zemblar-server|0|0
not GoogleTest: a refusal stands||flag provided but not defined|2|2
EOF2
grep -q "without GoogleTest's result" <("$runner" --gtest "$work/wine" /dev/null 0 2>&1) ||
  { echo "FAIL: the runner does not say why it failed"; status=1; }
exit $status
