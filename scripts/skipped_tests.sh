#!/usr/bin/env bash
# Prints one line per test that the last ctest run in build directory DIR
# skipped, with its reason:
#   SKIPPED: <test> (<DIR>): <reason>
# The skipped tests are those CTest's summary (DIR/ctest.log, written by
# scripts/test.sh) lists as not run; the reason comes from the test's output
# in DIR/Testing/Temporary/LastTest.log: a line "SKIP: <reason>" of a script,
# or the message under GoogleTest's "<file>:<line>: Skipped".
#
#   skipped_tests.sh DIR
set -euo pipefail
dir=${1:?usage: skipped_tests.sh DIR}
[[ -f $dir/ctest.log ]] || exit 0
log=$dir/Testing/Temporary/LastTest.log

sed -n -E 's/^[[:space:]]*[0-9]+ - (.*) \((Skipped|Disabled)\)$/\1 \2/p' "$dir/ctest.log" |
  while read -r name kind; do
    reason=""
    [[ -f $log ]] && reason=$(awk -v test="$name" '
      /^[0-9]+\/[0-9]+ Test: / { current = substr($0, index($0, "Test: ") + 6); inside = 0; next }
      current != test { next }
      /^Output:$/ { inside = 1; getline; next }
      /^<end of output>$/ { inside = 0; next }
      !inside { next }
      /^SKIP: / && script == "" { script = substr($0, 7) }
      after_skip && $0 != "" && message == "" { message = $0 }
      { after_skip = ($0 ~ /: Skipped$/) }
      after_skip && where == "" { where = $0 }
      END { print (script != "" ? script : message != "" ? message : where) }' "$log")
    [[ $kind == Disabled ]] && reason="disabled${reason:+: $reason}"
    echo "SKIPPED: $name ($dir): ${reason:-no reason given}"
  done
