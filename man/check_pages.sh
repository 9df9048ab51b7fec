#!/usr/bin/env bash
# Checks the generated manual pages: each renders without a single warning
# (groff with every warning on, and man-db's own check where man is
# installed, as lintian runs it), carries the usual sections in order and
# names the project's version in its title line.
#
#   check_pages.sh VERSION PAGE...
set -uo pipefail
version=${1:?usage: check_pages.sh VERSION PAGE...}
shift
sections=("NAME" "SYNOPSIS" "DESCRIPTION" "OPTIONS" "EXIT STATUS" "ENVIRONMENT" "FILES" "EXAMPLES" "SEE ALSO")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

command -v groff >/dev/null 2>&1 || { echo "FAIL: groff is not installed (Debian package groff-base)"; exit 1; }
for page in "$@"; do
  name=$(basename "$page")
  out=$(LC_ALL=C.UTF-8 groff -t -man -ww -z -Tutf8 "$page" 2>&1)
  [[ -z $out ]] || fail "$name: groff warns: $out"
  if command -v man >/dev/null 2>&1; then
    out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [[ -z $out ]] || fail "$name: man warns: $out"
  fi
  grep -q "^\.TH .* \"pelnix $version\" " "$page" || fail "$name: the title line does not name version $version"
  mapfile -t found < <(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page")
  # The usual sections, in their usual order (others may stand between).
  next=0
  for s in "${found[@]}"; do
    ((next < ${#sections[@]})) && [[ $s == "${sections[next]}" ]] && next=$((next + 1))
  done
  ((next == ${#sections[@]})) || fail "$name: section ${sections[next]} missing or out of order"
done
((failures == 0)) && echo "PASS: $# pages"
((failures == 0))
