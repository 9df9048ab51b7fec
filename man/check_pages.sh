#!/usr/bin/env bash
# Checks the generated manual pages: each renders without a single warning
# (groff with every warning on, and man-db's own check as lintian runs it),
# carries the usual sections in order and names the project's version in its
# title line. The rendered text must hold nothing a reader would see as
# debris: no control character (a "\f" that became a form feed shows its
# font letters, as in "IfileP"), no font escape left as text, no example
# block left open, and a page with subcommands in its SYNOPSIS gives each
# of them a heading of its own under "Subcommands".
#
#   check_pages.sh VERSION PAGE...
set -uo pipefail
version=${1:?usage: check_pages.sh VERSION PAGE...}
shift
sections=("NAME" "SYNOPSIS" "DESCRIPTION" "OPTIONS" "EXIT STATUS" "ENVIRONMENT" "FILES" "EXAMPLES" "SEE ALSO")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

command -v groff >/dev/null 2>&1 || { echo "FAIL: groff is not installed (Debian package groff-base)"; exit 1; }
command -v man >/dev/null 2>&1 || { echo "FAIL: man is not installed (Debian package man-db)"; exit 1; }
for page in "$@"; do
  name=$(basename "$page")
  out=$(LC_ALL=C.UTF-8 groff -t -man -ww -z -Tutf8 "$page" 2>&1)
  [[ -z $out ]] || fail "$name: groff warns: $out"
  out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $out ]] || fail "$name: man warns: $out"

  # The source: control characters (but tab) and example blocks not closed
  # before the next paragraph or heading.
  bad=$(grep -n -P '[\x00-\x08\x0b-\x1f\x7f]' "$page" | cat -A)
  [[ -z $bad ]] || fail "$name: control characters in the source: $bad"
  bad=$(awk '/^\.EX/ { if (open) print NR ": .EX inside an example"; open = NR; next }
             /^\.EE/ { if (!open) print NR ": .EE without .EX"; open = 0; next }
             /^\.(SH|SS|PP|TP|IP|P|LP)( |$)/ && open { print open ": example not closed before line " NR; open = 0 }
             END { if (open) print open ": example not closed" }' "$page")
  [[ -z $bad ]] || fail "$name: $bad"

  # The text as man shows it, and as groff lays it out on lines long
  # enough that nothing is broken or hyphenated.
  shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | col -bx)
  long=$(LC_ALL=C.UTF-8 groff -t -man -Tutf8 -rLL=400n -P-cbou "$page" 2>/dev/null)
  [[ -n $shown && -n $long ]] || fail "$name: renders as nothing"
  for text in "$shown" "$long"; do
    bad=$(grep -n -P '[\x00-\x08\x0b-\x1f\x7f]|\\f[A-Z(\[]|\\\(|\\\*|\b[IB][a-z][a-z0-9.-]*[PR]\b' <<<"$text" | cat -A)
    [[ -z $bad ]] || fail "$name: escape debris in the rendered text: $bad"
  done
  # A list of several pages is SEE ALSO's; standing in a sentence
  # elsewhere it is pasted debris ("the disks that a(8), b(1), c(1) exports").
  see_also=$(sed -n '/^SEE ALSO$/,/^[A-Z]/p' <<<"$long" | sed -n 's/^ \{7\}\(.*([0-9]),.*([0-9]),.*\)$/\1/p' | sed 's/ *$//')
  if [[ -n $see_also ]]; then
    ((n = $(grep -cF -- "$see_also" <<<"$long"))) 
    ((n == 1)) || fail "$name: SEE ALSO's list \"$see_also\" stands in the text too ($n times)"
  fi
  mapfile -t subcommands < <(sed -n '/^SYNOPSIS$/,/^[A-Z]/p' <<<"$long" |
    sed -n -E "s/^ +${name%.*} +([a-z][a-z -|]*[a-z]).*/\1/p" | sed -E 's/ +\| +/\n/g; s/ .*//' | sort -u)
  if ((${#subcommands[@]})); then
    tags=$(sed -n '/^   Subcommands$/,/^[A-Z]/p' <<<"$long" | sed -n -E 's/^       ([a-z][a-z-]*).*/\1/p')
    for sub in "${subcommands[@]}"; do
      grep -qx -- "$sub" <<<"$tags" || fail "$name: subcommand $sub has no heading of its own under Subcommands"
    done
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
