#!/usr/bin/env bash
# The source checks against a small planted tree: each must fail and name
# exactly the planted faults, so that a check that finds nothing cannot pass
# unnoticed.
set -uo pipefail
cd "$(dirname "$0")"
got=$( (bash no_direct_syscalls.sh fixture 2>/dev/null; echo "status $?"; bash layering.sh fixture; echo "status $?") |
       sed 's@^fixture/*@fixture/@')
want=$(sed -n '1,3p' expected.txt; echo "status 1"; sed -n '4,$p' expected.txt; echo "status 1")
if [[ $got != "$want" ]]; then
  diff <(echo "$want") <(echo "$got")
  exit 1
fi
