#!/usr/bin/env bash
# Fails when a product source outside platform/ calls the operating system
# directly instead of through the system-call table g_sys: a call of any
# entry's name ("::open(", "open(", "sigaction(") or of a few calls the
# table leaves out on purpose (signal, lseek, dup, ...). Comments and string
# literals are ignored; member calls ("g_sys.open(", "disk->read(") are not
# direct calls.
#   no_direct_syscalls.sh <source tree>
set -euo pipefail
root=${1:?source tree}
here=$(dirname "$0")
source "$here/product_sources.sh"

names=$(sed -n 's/^ *X(\([a-z_0-9]*\),.*/\1/p' "$root/platform/syscall.h")
[[ -n $names ]] || { echo "no entries found in $root/platform/syscall.h" >&2; exit 2; }
names+=" signal lseek dup creat truncate symlink select socketpair mkostemp openat ppoll"
alternation=$(echo $names | tr ' ' '|')

status=0
while read -r top file; do
  [[ $top == platform ]] && continue
  # Drop // comments and "..." literals (one line at a time is enough for
  # this tree's style), then look for a name called as a free function.
  hits=$(sed -E -e 's@//.*$@@' -e 's/"([^"\\]|\\.)*"/""/g' "$file" |
         grep -nE "(^|[^.>[:alnum:]_:])(::)?($alternation)[[:space:]]*\(" || true)
  if [[ -n $hits ]]; then
    while IFS= read -r hit; do echo "$file:$hit"; done <<<"$hits"
    status=1
  fi
done < <(product_sources "$root")
if ((status)); then
  echo "Direct system calls above: call them through g_sys (platform/syscall.h)." >&2
fi
exit $status
