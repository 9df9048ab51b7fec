#!/usr/bin/env bash
# scripts/install_missing.sh against a stand-in apt-get: nothing is
# installed when every probe passes; a successful install prints only the
# package list; a held lock is waited out; a failing install shows apt's own
# error and fails.
set -uo pipefail
source "$(dirname "$0")/../../scripts/install_missing.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The stand-in logs its calls; while $work/locked.N exists, call N reports
# the lock as held; with $work/broken it fails as a missing package does.
mkdir "$work/bin"
cat >"$work/bin/apt-get" <<STUB
#!/bin/bash
n=\$(( \$(cat "$work/calls" 2>/dev/null | wc -l) + 1 ))
echo "\$*" >>"$work/calls"
echo "Reading package lists... (apt chatter)"
if [[ -e $work/locked.\$n ]]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [[ -e $work/broken && \$* == *install* ]]; then
  echo "E: Unable to locate package no-such-package" >&2
  exit 100
fi
STUB
chmod +x "$work/bin/apt-get"
PATH=$work/bin:$PATH
PELNIX_APT_RETRY_SECONDS=0
present=$(command -v bash)

out=$(install_missing "$present bash" "bash bash" 2>&1) || fail "all present: failed: $out"
[[ -z $out && ! -e $work/calls ]] || fail "all present: apt-get ran or something was printed: $out"

touch "$work/locked.1" "$work/locked.2"
out=$(install_missing "$present bash" "no-such-command-here pkg-a" "/no/such/file pkg-b" 2>&1) ||
  fail "install after a held lock: failed: $out"
[[ $out == "Installing: pkg-a pkg-b" ]] || fail "install: printed more than the package list: $out"
[[ $(grep -c '^-o DPkg::Lock::Timeout=600 update' "$work/calls") == 3 ]] || fail "the held lock was not retried: $(cat "$work/calls")"
grep -q '^-o DPkg::Lock::Timeout=600 install -y -qq pkg-a pkg-b$' "$work/calls" || fail "install call: $(cat "$work/calls")"

rm -f "$work/calls" "$work"/locked.*
touch "$work/broken"
if out=$(install_missing "no-such-command-here no-such-package" 2>&1); then
  fail "a failing install succeeded"
fi
[[ $out == *"E: Unable to locate package no-such-package"* ]] || fail "apt's error was not shown: $out"

((failures == 0)) && echo PASS
((failures == 0))
