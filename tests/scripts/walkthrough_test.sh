#!/usr/bin/env bash
# Runs README's walk-through of pelnix-disk as written, in a new directory:
# every command of the blocks marked "<!-- walk-through -->" but those under
# sudo, which need root and the kernel's NBD driver and run in the
# real-kernel test's VM instead (tests/vm/scenarios.sh, scenario
# walkthrough): each of them must stand there too, with $DEV for
# /dev/nbd0. build-sample/ is the build tree given; scripts/sample.sh, which
# would build it, only prints the sample's table here (scripts/test.sh runs
# the real one).
#   walkthrough_test.sh BUILD_DIR SOURCE_TREE
set -uo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

mapfile -t lines < <(awk '/^<!-- walk-through -->$/ { marked = 1; next }
                          marked && /^```sh$/ { inside = 1; next }
                          inside && /^```$/ { inside = 0; marked = 0; next }
                          inside { print }' "$src/README.md")
((${#lines[@]} >= 10)) || fail "README has no walk-through blocks (found ${#lines[@]} lines)"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$build" "$dir/build-sample"
mkdir "$dir/scripts"
echo 'exec ./build-sample/pelnix-mapper -p build-sample/sample/sample.cow' >"$dir/scripts/sample.sh"

scenario=$(sed -n '/^scenario_walkthrough() {/,/^}/p' "$src/tests/vm/scenarios.sh")
[[ -n $scenario ]] || fail "tests/vm/scenarios.sh has no scenario_walkthrough"
script="set -e"
for line in "${lines[@]}"; do
  command=$(sed -E 's/[[:space:]]+# .*$//' <<<"$line")
  [[ -n $command ]] || continue
  if [[ $command == *sudo* ]]; then
    vm=$(sed -e 's/sudo //g' -e 's|build-sample/pelnix-mapper ||' -e 's|/dev/nbd0|$DEV|g' <<<"$command")
    grep -qF -- "$vm" <<<"$scenario" || fail "the VM's walk-through lacks '$vm' (README: $command)"
  else
    script+=$'\n'"echo \"+ \$(cat <<'LINE'"$'\n'"$command"$'\n'"LINE"$'\n'")\""$'\n'"$command"
  fi
done
out=$(cd "$dir" && bash -c "$script" 2>&1) || fail "the walk-through failed: $out"
echo "$out"
[[ $(stat -c %s "$dir/new.cow" 2>/dev/null) == 3072 ]] || fail "new.cow is not the 3 KiB file README promises"
[[ ! -e $dir/work.cow ]] || fail "work.cow is still there after its delete"
[[ -z $(find "$dir" -name '*LOCK*') ]] || fail "lock files left: $(find "$dir" -name '*LOCK*')"
((status == 0)) && echo "PASS: the walk-through's ${#lines[@]} lines"
exit $status
