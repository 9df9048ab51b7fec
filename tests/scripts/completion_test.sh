#!/usr/bin/env bash
# The bash completions of both tools, run the way bash runs them: every
# subcommand of pelnix-disk's list (disktool/commands.cc) is offered, with
# the options it takes and no other, and the values of an option as its
# help names them; pelnix-mapper offers its options, the partitions of the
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
[[ $(offers _pelnix_disk "$disk" "co") == $'commit\ncompare\nconvert\ncopy' ]] || fail "'co' completes to: $(offers _pelnix_disk "$disk" co)"

is() {  # is EXPECTED WORDS...: the offers for WORDS are exactly EXPECTED
  local want=$1 got
  shift
  local words=("$@")
  got=$(offers _pelnix_disk "$disk" "${words[@]}" | grep -v '^$' | tr '\n' ' ')
  [[ $got == "$want" ]] || fail "${words[*]}<TAB>: offered '$got', want '$want'"
}

for sub in "${subcommands[@]}"; do has "$(offers _pelnix_disk "$disk" "$sub" "-")" -h --help; done
for sub in shrink copy convert; do has "$(offers _pelnix_disk "$disk" "$sub" "-")" -y -q -p --yes --quiet --progress; done
has "$(offers _pelnix_disk "$disk" "")" help
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/keys"
touch "$dir/one.cow" "$dir/two.cow"
# Only the options a subcommand takes, and for an option's value what it
# takes: its words, file names, folders, or nothing.
cases=(
  "info --|--backing-chain --force-share --help --json --output "
  "info --output |human json "
  "map -|--force-share --help --json --output -U -h "
  "detach -|--help -h "
  "create --|--compat --geometry --help --quiet --reserve --yes "
  "child --|--help --quiet --reserve --yes "
  "convert -|--force-share --help --progress --quiet --target-is-zero --yes -O -S -U -f -h -n -p -q -y "
  "convert -f |cow raw "
  "convert -O r|raw "
  "create --reserve |"
  "create --geometry |"
  "serve --port |"
  "serve --shared |"
  "attach --queues |"
  "serve --pid-file $dir/o|$dir/one.cow "
  "serve --tls-creds $dir/|$dir/keys "
  "rebase -b $dir/t|$dir/two.cow "
  "help co|commit compare convert copy "
  "compare -|--force-share --help --strict -U -h -s "
  "measure -|--force-share --help --json --output -O -U -h "
  "measure -O |cow raw "
  "check -r |all leaks "
  "resize --|--compat --help --shrink "
  "check --|--force-share --help --json --output --repair "
  "help convert |"
)
for c in "${cases[@]}"; do
  read -ra words <<<"${c%%|*}"
  [[ ${c%%|*} == *' ' ]] && words+=("")
  is "${c#*|}" "${words[@]}"
done

# File names after the subcommand.
has "$(offers _pelnix_disk "$disk" info "$dir/")" "$dir/one.cow" "$dir/two.cow"

has "$(offers _pelnix_mapper "$mapper" "-")" -p -P -r -q
has "$(offers _pelnix_mapper "$mapper" "$dir/")" "$dir/one.cow"
has "$(offers _pelnix_mapper "$mapper" -r "$sample" "")" 1 2 5 6
[[ $(offers _pelnix_mapper "$mapper" -P "$dir/one.cow" "$dir/t") == "$dir/two.cow" ]] ||
  fail "-P FILE takes a file name"

((status == 0)) && echo "completions: ${#subcommands[@]} subcommands checked"
exit $status
