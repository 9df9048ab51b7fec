#!/usr/bin/env bash
# Runs every command README shows outside its walk-through (which
# walkthrough_test.sh runs): each shell block line by line, in order, in a
# directory of its own, and the commands README gives in its text. Each
# must succeed, and where README says what a command prints or does (its
# comment, or the sentence around it), that is checked. A line README
# shows that this test does not know fails it, so a new command is never
# left untried. The messages README and config.example reword as examples
# of settings are set and shown.
#
# Not run here, and said so: the lines that need root and the kernel's NBD
# or ublk driver, which this host lacks (the vm.* tests run those steps in
# a VM; the one that partitions a disk is stood in for on a raw image);
# the test command itself, and the commands that are parts of it (the
# sample build, the VM test).
#
# Runs in a network namespace of its own (the TCP example listens on the
# default port 10809), so it needs root. /tmp/ in a command stands for a
# private directory: the sockets of two runs never meet.
#
#   readme_commands_test.sh BUILD_DIR SOURCE_TREE
set -uo pipefail
build=$(cd "${1:?usage: readme_commands_test.sh BUILD_DIR SOURCE_TREE}" && pwd)
src=$(cd "${2:?usage: readme_commands_test.sh BUILD_DIR SOURCE_TREE}" && pwd)
if [[ ${PELNIX_README_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "FAIL: needs root for a network namespace of its own"; exit 1; }
  command -v unshare >/dev/null 2>&1 || { echo "FAIL: unshare is not installed (util-linux)"; exit 1; }
  PELNIX_README_NETNS=1 exec unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
for tool in qemu-img nbdinfo nbdcopy sgdisk cpack dpkg-deb readelf; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed"; exit 1; }
done
export PATH=$build:$PATH
version=$(sed -n 's/^#define PELNIX_VERSION "\(.*\)"$/\1/p' "$build/generated/pelnix_version.h")
T=$(mktemp -d /tmp/readme.XXXXXX)
trap '[[ -s $T/srv.pid ]] && kill "$(cat "$T/srv.pid")" 2>/dev/null; rm -rf "$T"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

sample=$build/sample/sample.cow
[[ -f $sample ]] || { echo "FAIL: no sample disk in $build/sample"; exit 1; }
# The partition table README's first command prints for the sample.
table_line=' 1         63      40257 83 Linux'

# What each line is, by its text in README (comment taken off):
#   run            run it
#   run:CHECK      run it, then the shell code CHECK, which fails the line
#                  by a non-zero status
#   as:CODE::CHECK run CODE, the command with this run's paths, then CHECK
#   kernel         not here: root and the kernel's NBD or ublk driver
#   standin:CODE   not here for that reason; CODE does its work on a file
#   part:WHY       a part of the test command, not run again here
declare -A known=(
  ["bash scripts/sample.sh"]="part:fresh.sample runs it on a fresh Debian root, the test command on this host"
  ["bash scripts/test.sh"]="part:the test command itself"

  ["pelnix-disk serve -r --fork --socket /tmp/vm.sock vm.cow"]='run:test -S $T/vm.sock'
  ["qemu-img convert -O qcow2 'nbd+unix:///?socket=/tmp/vm.sock' vm.qcow2"]='run:wait_gone $T/vm.sock && same_bytes vm.cow vm.qcow2'
  ["pelnix-disk create new.cow 2000M"]='run:test -s new.cow'
  ["pelnix-disk serve --fork --socket /tmp/new.sock new.cow"]='run:test -S $T/new.sock'
  ["qemu-img convert -n -O raw disk.img 'nbd+unix:///?socket=/tmp/new.sock'"]='run:wait_gone $T/new.sock && same_prefix disk.img new.cow'
  ["pelnix-disk serve -r --persistent --shared 4 --fork --pid-file srv.pid --socket /tmp/vm.sock vm.cow"]='run:test -S $T/vm.sock && cp srv.pid $T/srv.pid'
  ["nbdinfo --list 'nbd+unix://?socket=/tmp/vm.sock'"]='run:lists_exports'
  ["nbdinfo --map 'nbd+unix:///?socket=/tmp/vm.sock'"]='run:map_matches'
  ["nbdcopy 'nbd+unix:///1?socket=/tmp/vm.sock' part1.raw"]='run:test "$(stat -c %s part1.raw)" -eq $((40257 * 512))'
  # The pid as the server wrote it: the server removes srv.pid as it ends,
  # before it gives its locks back.
  ["kill \$(cat srv.pid)"]='run:wait_ended $(cat $T/srv.pid) && test ! -e $T/vm.sock -a ! -e vm.cow.READLOCK'
  ["pelnix-disk serve --fork vm.cow"]='run:test "$(nbdinfo --size nbd://127.0.0.1:10809)" -eq "$(stat -c %s vm.raw)"'
  ["modprobe nbd && nbd-client 127.0.0.1 10809 /dev/nbd0 -N ''"]="kernel"
  ["mount /dev/nbd0p1 /mnt && umount /mnt && nbd-client -d /dev/nbd0"]="kernel"

  ["pelnix-disk create disk.cow 1G"]='run:test -s disk.cow'
  ["sudo modprobe nbd max_part=16"]="kernel"
  ["sudo pelnix-disk attach disk.cow /dev/nbd0 &"]="kernel"
  ["sudo sgdisk -n1:0:+100M -t1:ef00 -n2:0:0 /dev/nbd0"]='standin:pelnix-disk convert disk.cow part.img 2>/dev/null && sgdisk -n1:0:+100M -t1:ef00 -n2:0:0 part.img >/dev/null && rm disk.cow && pelnix-disk convert part.img disk.cow 2>/dev/null && rm part.img'
  ["sudo mkfs.ext4 /dev/nbd0p2 && sudo mount /dev/nbd0p2 /mnt"]="kernel"
  ["echo hello | sudo tee /mnt/hello.txt && sudo umount /mnt"]="kernel"
  ["sudo pelnix-disk detach /dev/nbd0"]="kernel"
  ["pelnix-disk partitions disk.cow"]='run:pelnix-disk partitions disk.cow | grep -q -i gpt && pelnix-disk partitions --json disk.cow | python3 -c "import json, sys; t = json.load(sys.stdin); assert t[\"label\"] == \"gpt\" and len(t[\"partitions\"]) == 2, t"'
  ["pelnix-disk convert disk.cow disk.img"]='run:sparse_image_of_gpt disk.img'

  ["sudo modprobe ublk_drv"]="kernel"
  ["sudo pelnix-disk attach --ublk disk.cow &"]="kernel"
  ["sudo mount /dev/ublkb0p2 /mnt"]="kernel"
  ["sudo umount /mnt && sudo pelnix-disk detach /dev/ublkb0"]="kernel"
  ["truncate -s 1G part.img && sgdisk -n1:0:+100M -n2:0:0 part.img >/dev/null"]="run"
  ["pelnix-disk convert part.img disk.cow"]='run:test -s disk.cow'
  ["mkdir -p mnt"]="run"
  ["pelnix-disk fuse disk.cow mnt"]='run:test -f mnt/disk -a -f mnt/p1 -a -f mnt/p2 -a ! -e mnt/p3'
  ["mkfs.ext4 -q mnt/p2 && e2fsck -fn mnt/p2"]="run"
  ["fusermount3 -u mnt"]='run:! mountpoint -q mnt'

  ["cmake -S . -B build -G Ninja && cmake --build build && ctest --test-dir build"]="part:this tree's configuration, build and tests are the test command's"
  ["cmake --install build"]='as:DESTDIR=$T/plain cmake --install $build >/dev/null::installed $T/plain && has_symbols $T/plain/usr/local/bin/pelnix-disk'
  ["cmake --install build --strip"]='as:DESTDIR=$T/strip cmake --install $build --strip >/dev/null::installed $T/strip && ! has_symbols $T/strip/usr/local/bin/pelnix-disk'
  ["cd build && cpack -G DEB"]='as:cd $build && cpack -G DEB -B $T/cpack >/dev/null::dpkg-deb -c $T/cpack/pelnix_${version}_amd64.deb >$T/deb.list && grep -q "usr/bin/pelnix-disk$" $T/deb.list'

  ["ctest --test-dir build -R '^vm\\.nbd\$' --output-on-failure"]="part:the VM test vm.nbd"
  ["SCENARIOS=print,1 bash tests/vm/run_vm_test.sh build"]="part:the VM test vm.nbd, some of its scenarios"
)

# Checks the table above names.
wait_gone() {  # a server's socket, gone once it ended
  local i
  for ((i = 0; i < 200; i++)); do [[ -e $1 ]] || return 0; sleep 0.05; done
  echo "$1 is still there" >&2
  return 1
}
wait_ended() {  # a server's process, gone once it ended
  local i
  for ((i = 0; i < 200; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  echo "process $1 is still there" >&2
  return 1
}
same_bytes() {  # a COW disk and a qcow2 image read the same
  pelnix-disk convert "$1" "$T/a.raw" 2>/dev/null && qemu-img convert -O raw "$2" "$T/b.raw" &&
    cmp "$T/a.raw" "$T/b.raw" && rm -f "$T/a.raw" "$T/b.raw"
}
same_prefix() {  # a raw image is the start of a COW disk
  pelnix-disk convert "$2" "$T/c.raw" 2>/dev/null && cmp -n "$(stat -c %s "$1")" "$1" "$T/c.raw" && rm -f "$T/c.raw"
}
sparse_image_of_gpt() {  # "a sparse raw image of the disk, for any tool"
  (($(stat -c %s "$1") >= 1 << 30)) && (($(du -k "$1" | cut -f1) < 16 * 1024)) &&
    [[ $(sgdisk -p "$1" | grep -c '^ *[0-9]\+ ') -eq 2 ]]
}
lists_exports() {  # "exports with number, type and size"
  local out e
  out=$(nbdinfo --list "nbd+unix://?socket=$T/vm.sock") || return 1
  for e in '""' '"1"' '"2"' '"5"' '"6"'; do grep -q "^export=$e:" <<<"$out" || { echo "no export $e" >&2; return 1; }; done
  grep -q 'description: partition 1, Linux (0x83), 20611584 bytes' <<<"$out"
}
merge_runs() {  # "START LENGTH" lines, neighbours merged
  awk 'NR > 1 && $1 == end { len += $2; end += $2; next } { if (len) print start, len; start = $1; len = $2; end = $1 + $2 }
       END { if (len) print start, len }'
}
map_matches() {  # "what is stored: as pelnix-disk map"
  diff <(nbdinfo --map "nbd+unix:///?socket=$T/vm.sock" | awk '$4 == "data" { print $1, $2 }' | merge_runs) \
    <(pelnix-disk map --output=json vm.cow |
      python3 -c 'import json,sys; [print(e["start"], e["length"]) for e in json.load(sys.stdin) if e["data"]]' |
      merge_runs)
}
installed() {  # "pelnix-mapper and pelnix-disk into bin, their manual pages into share/man"
  local f
  for f in bin/pelnix-mapper bin/pelnix-disk share/man/man8/pelnix-mapper.8.gz share/man/man1/pelnix-disk.1.gz; do
    [[ -f $1/usr/local/$f ]] || { echo "not installed: $f" >&2; return 1; }
  done
}
has_symbols() { readelf -S "$1" | grep -q '\.symtab'; }

# README's shell blocks outside the walk-through, one file of lines each.
blocks=$T/blocks
mkdir "$blocks"
awk -v dir="$blocks" '/^<!-- walk-through -->$/ { marked = 1; next }
     /^ *```sh$/ { inside = 1; if (!marked) n++; next }
     inside && /^ *```$/ { inside = 0; marked = 0; next }
     inside && !marked { sub(/^ +/, ""); print > (dir "/" n) }' "$src/README.md"
nblocks=$(ls "$blocks" | wc -l)
((nblocks >= 5)) || fail "README shows only $nblocks shell blocks outside the walk-through"

ran=0 notrun=0
run_block() {  # file of lines, directory to run them in
  local file=$1 dir=$2 line command entry body script check
  script="set -e"
  while IFS= read -r line; do
    command=$(sed -E 's/[[:space:]]+# .*$//; s/[[:space:]]+$//' <<<"$line")
    [[ -n $command && $command != "#"* ]] || continue
    if [[ ! -v known[$command] ]]; then
      fail "README shows a command this test does not know: $command"
      continue
    fi
    entry=${known[$command]}
    case $entry in
      part:*) echo "not run here (${entry#part:}): $command"; notrun=$((notrun + 1)); continue ;;
      kernel) echo "not run here (root and the kernel's driver; the vm.* tests): $command"; notrun=$((notrun + 1)); continue ;;
      standin:*) body=${entry#standin:}; echo "stood in for (no kernel driver here): $command"; notrun=$((notrun + 1)) ;;
      as:*) body=${entry#as:}; body=${body%%::*}
        ;;
      run*) body=$command
        # /tmp/ is this run's own.
        body=${body//\/tmp\//$T/}
    esac
    [[ $entry == standin:* ]] || ran=$((ran + 1))
    script+=$'\n'"echo \"+ \$(cat <<'LINE'"$'\n'"$command"$'\n'"LINE"$'\n'")\""
    script+=$'\n'"( $body ) || { echo \"FAIL: '\$(cat <<'LINE'"$'\n'"$command"$'\n'"LINE"$'\n'")' failed\"; exit 1; }"
    check=
    [[ $entry == run:* ]] && check=${entry#run:}
    [[ $entry == as:*::* ]] && check=${entry#*::}
    if [[ -n $check ]]; then
      script+=$'\n'"( $check ) || { echo \"FAIL: '\$(cat <<'LINE'"$'\n'"$command"$'\n'"LINE"$'\n'")' did not do what README says\"; exit 1; }"
    fi
  done <"$file"
  export T build version table_line
  export -f wait_gone wait_ended same_bytes same_prefix sparse_image_of_gpt lists_exports map_matches installed has_symbols
  (cd "$dir" && bash -c "$script") >"$dir.log" 2>&1
  local status=$?
  sed 's/^/    /' "$dir.log"
  ((status == 0)) || fail "the block of README's lines from '$(head -n 1 "$file")' failed"
}

# The inputs README's commands take: vm.cow a disk with partitions (the
# sample), disk.img a raw image smaller than new.cow
for file in "$blocks"/*; do
  dir=$T/run$(basename "$file")
  mkdir "$dir"
  cp "$sample" "$dir/vm.cow"
  pelnix-disk convert "$dir/vm.cow" "$dir/vm.raw" >/dev/null 2>&1
  # (only where a command reads it: elsewhere disk.img is made)
  grep -q -- '-O raw disk.img ' "$file" && head -c $((3 * 1024 * 1024 + 512)) /dev/urandom >"$dir/disk.img"
  run_block "$file" "$dir"
done

# Commands README gives in its text: the qcow2 round trip of convert, and
# the sample's child.
mapfile -t inline < <(grep -o '`qemu-img convert -O raw vm.qcow2[^`]*`\|`pelnix-disk convert vm.cow vm.img &&[^`]*`\|`./build-sample/pelnix-mapper -p [^`]*`' \
  "$src/README.md" | tr -d '`')
((${#inline[@]} == 3)) || fail "README's commands in the text: found ${#inline[@]}, not 3: ${inline[*]}"
dir=$T/inline
mkdir "$dir"
ln -s "$build" "$dir/build-sample"
pelnix-disk convert "$sample" "$dir/sample.raw" 2>/dev/null
for command in "${inline[@]}"; do
  rm -f "$dir"/vm.*
  case $command in
    qemu-img*) qemu-img convert -O qcow2 "$dir/sample.raw" "$dir/vm.qcow2" ;;
    pelnix-disk*) cp "$sample" "$dir/vm.cow" ;;
  esac
  echo "+ $command"
  out=$(cd "$dir" && bash -c "$command" 2>&1) || { fail "'$command' failed: $out"; continue; }
  ran=$((ran + 1))
  case $command in
    *pelnix-mapper*) grep -qF -- "$table_line" <<<"$out" || fail "'$command' printed no table: $out" ;;
    *) (cd "$dir" && same_bytes vm.cow vm.qcow2) || fail "'$command': vm.cow and vm.qcow2 do not read the same" ;;
  esac
done
rm -rf "$dir"

# The manual page's examples that make a disk from nothing, as README's do.
dir=$T/manpage
mkdir "$dir"
mapfile -t creates < <(sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$src/man/pelnix-disk.1.in" |
  sed -n 's/^\$ \(pelnix-disk create .*\)$/\1/p' | sed 's/\\-/-/g')
((${#creates[@]} >= 1)) || fail "pelnix-disk(1) shows no create among its examples"
for command in "${creates[@]}"; do
  rm -f "$dir"/*
  echo "+ $command (pelnix-disk(1))"
  out=$(cd "$dir" && bash -c "$command" 2>&1) || fail "pelnix-disk(1)'s '$command' failed: $out"
  ran=$((ran + 1))
done

# The messages README and config.example reword as examples: set in a
# user's configuration, each shows as written (quotes dropped, conversions
# filled in) on a line of its own, and nothing of it as debris (a "\n"
# is no escape here). pelnix-mapper shows them: its texts stay
# as they are. islocked is met on a disk a server holds, badFileLen on a
# file whose length is no whole number of sectors.
mapfile -t examples < <({ grep -o '`msg\.[A-Za-z.]* = "[^`]*"`' "$src/README.md" | tr -d '`'
  sed -n 's/^# \(msg\.[A-Za-z.]* = ".*"\)$/\1/p' "$src/packaging/config.example"; })
((${#examples[@]} >= 2)) || fail "README and config.example show ${#examples[@]} reworded messages, not 2"
dir=$T/settings
mkdir -p "$dir/home/.pelnix"
cp "$sample" "$dir/held.cow"
cp "$sample" "$dir/odd.cow"
printf 'abc' >>"$dir/odd.cow"
pelnix-disk serve --persistent --fork --pid-file "$T/srv.pid" --socket "$T/held.sock" "$dir/held.cow" ||
  fail "cannot serve held.cow"
for setting in "${examples[@]}"; do
  printf '%s\n' "$setting" >"$dir/home/.pelnix/config"
  case $setting in
    msg.disklib.islocked*) disk=held.cow ;;
    msg.cowdisk.badFileLen*) disk=odd.cow ;;
    *) fail "no disk that shows $setting"; continue ;;
  esac
  text=${setting#*= \"} text=${text%\"}
  pattern=$(sed -e 's/[][\.*^$()+?{}|]/\\&/g' -e 's/%s/.+/g' -e 's/%d/[0-9]+/g' <<<"$text")
  out=$(cd "$dir" && HOME=$dir/home pelnix-mapper -p "$disk" </dev/null 2>&1)
  shown=$(grep -xE -- "$pattern" <<<"$out") || fail "'$setting' does not show as written: $(grep -F "${text:0:12}" <<<"$out")"
  # An example that shows a backslash or an escape as text is no example.
  [[ $shown != *\\* ]] || fail "'$setting' shows as: $shown"
done
kill "$(cat "$T/srv.pid")" 2>/dev/null

echo "$ran commands run, $notrun not run here"
((failures == 0)) && echo "PASS: README's commands"
((failures == 0))
