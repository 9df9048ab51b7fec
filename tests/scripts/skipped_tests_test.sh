#!/usr/bin/env bash
# scripts/skipped_tests.sh on the real output of ctest: a throwaway project
# with a script that skips with "SKIP: <reason>" (as the VM tests do), a
# GoogleTest-style skip with its message, one without a message, a passing
# and a disabled test. Every skipped test gets its line and reason; nothing
# else does.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME vm.fake COMMAND sh -c "echo booting; echo 'SKIP: missing qemu-system-x86_64'; exit 77")
set_tests_properties(vm.fake PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Suite.Skipped COMMAND sh -c "echo '[ RUN      ] Suite.Skipped'; echo 'x_test.cc:95: Skipped'; echo 'cannot drop privileges'; echo '[  SKIPPED ] Suite.Skipped (0 ms)'")
add_test(NAME Suite.Bare COMMAND sh -c "echo 'y_test.cc:7: Skipped'; echo; echo '[  SKIPPED ] Suite.Bare (0 ms)'")
set_tests_properties(Suite.Skipped Suite.Bare PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME Suite.Passes COMMAND sh -c "echo 'SKIP: not really'; exit 0")
add_test(NAME Suite.Off COMMAND true)
set_tests_properties(Suite.Off PROPERTIES DISABLED TRUE)
PROJECT
cmake -S "$work" -B "$work/b" >/dev/null || exit 1
ctest --test-dir "$work/b" -j 2 >"$work/b/ctest.log" 2>&1
got=$(cd "$work" && bash "$here/../../scripts/skipped_tests.sh" b | sort)
want=$(sort <<'WANT'
SKIPPED: vm.fake (b): missing qemu-system-x86_64
SKIPPED: Suite.Skipped (b): cannot drop privileges
SKIPPED: Suite.Bare (b): y_test.cc:7: Skipped
SKIPPED: Suite.Off (b): disabled
WANT
)
if [[ $got != "$want" ]]; then
  echo "FAIL: skipped_tests.sh printed"
  echo "$got"
  echo "--- expected"
  echo "$want"
  exit 1
fi
# A directory without a ctest log (a run that never came) lists nothing.
[[ -z $(bash "$here/../../scripts/skipped_tests.sh" "$work/none") ]] || { echo "FAIL: output without a log"; exit 1; }
echo PASS
