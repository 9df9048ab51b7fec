#!/usr/bin/env bash
# The bash completions of both tools, run the way bash runs them: every
# subcommand of pelnix-disk's list (disktool/commands.cc) is offered, with
# its own options; pelnix-mapper offers its options, the partitions of the
# disk named and the NBD devices.
#   completion_test.sh PELNIX_DISK PELNIX_MAPPER SOURCE_TREE SAMPLE_DISK
set -uo pipefail
disk=$1 mapper=$2 src=$3 sample=$4
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

source "$src/packaging/completion/pelnix-disk"
source "$src/packaging/completion/pelnix-mapper"

# Completes the words given (the last one being completed) with the
# function registered for the first; prints the offers, one a line.
offers() {
  local fn=$1; shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$fn"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

has() {  # has OFFERS WORD...
  local offered=$1; shift
  for w in "$@"; do grep -qxF -- "$w" <<<"$offered" || fail "'$w' not offered among: $(echo $offered)"; done
}

# The one list of subcommands, as the program's table holds it.
mapfile -t subcommands < <(sed -n 's/^ *{\.name = "\([a-z-]*\)".*/\1/p' "$src/disktool/commands.cc")
((${#subcommands[@]} >= 9)) || fail "subcommand list not found in disktool/commands.cc: ${subcommands[*]}"
all=$(offers _pelnix_disk "$disk" "")
has "$all" "${subcommands[@]}" --help --version
[[ $(offers _pelnix_disk "$disk" "co") == $'commit\nconvert\ncopy' ]] || fail "'co' completes to: $(offers _pelnix_disk "$disk" co)"

for sub in "${subcommands[@]}"; do
  has "$(offers _pelnix_disk "$disk" "$sub" "-")" -y -q -p -h --yes --quiet --progress --help
done
for sub in info map check; do has "$(offers _pelnix_disk "$disk" "$sub" "--")" --json; done
has "$(offers _pelnix_disk "$disk" create "--")" --reserve --geometry
has "$(offers _pelnix_disk "$disk" child "--")" --reserve
[[ -z $(offers _pelnix_disk "$disk" create --reserve "") ]] || fail "a size is completed as something"

# File names after the subcommand.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/one.cow" "$dir/two.cow"
has "$(offers _pelnix_disk "$disk" info "$dir/")" "$dir/one.cow" "$dir/two.cow"

has "$(offers _pelnix_mapper "$mapper" "-")" -p -P -r -q
has "$(offers _pelnix_mapper "$mapper" "$dir/")" "$dir/one.cow"
has "$(offers _pelnix_mapper "$mapper" -r "$sample" "")" 1 2 5 6
[[ $(offers _pelnix_mapper "$mapper" -P "$dir/one.cow" "$dir/t") == "$dir/two.cow" ]] ||
  fail "-P FILE takes a file name"

((status == 0)) && echo "completions: ${#subcommands[@]} subcommands checked"
exit $status
