#!/usr/bin/env bash
# README's first command on a fresh machine: scripts/sample.sh run in a
# throwaway Debian 12 root that holds only what such a machine has (the
# essential packages, apt, and cmake, g++ and ninja-build), with a copy of
# the source tree. sample.sh must install the rest itself, build, and print
# the sample's partition table; then `cmake --install build-sample` must
# install the tools and their manual pages into a scratch prefix.
#
#   fresh_sample_test.sh SOURCE_TREE WORK_DIR
#
# The base root is made once by mmdebstrap from Debian's mirror and kept as
# a tarball in ~/.cache/pelnix-fresh (PELNIX_FRESH_CACHE), named after its
# package list and the week it was made, so that later runs only unpack it.
# Each run unpacks a new copy: nothing sample.sh installs reaches the cache.
# Needs root (chroot, mounts); runs in a mount namespace of its own, so that
# nothing it mounts outlives it. Inside such a root (PELNIX_IN_FRESH_ROOT=1,
# set for a run of the test command there) it does not run again: status 77.
set -uo pipefail
src=$(cd "${1:?usage: fresh_sample_test.sh SOURCE_TREE WORK_DIR}" && pwd)
work=${2:?usage: fresh_sample_test.sh SOURCE_TREE WORK_DIR}
fail() { echo "FAIL: $*"; exit 1; }

if [[ ${PELNIX_IN_FRESH_ROOT:-} == 1 ]]; then
  echo "SKIP: this already is a fresh root"
  exit 77
fi
[[ $(id -u) -eq 0 ]] || fail "needs root to make and enter a throwaway root (chroot)"
command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap is not installed (Debian package mmdebstrap)"
command -v unshare >/dev/null 2>&1 || fail "unshare is not installed (Debian package util-linux)"

suite=bookworm
mirror=${PELNIX_FRESH_MIRROR:-http://deb.debian.org/debian}
security=${PELNIX_FRESH_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
packages=cmake,g++,ninja-build
# The suites of a Debian 12 machine: the release, its updates and security.
sources=("deb $mirror $suite main" "deb $mirror $suite-updates main" "deb $security $suite-security main")
# The apt settings of this kind of machine, which a fresh one has too.
aptopts=('Acquire::Check-Valid-Until "false"' 'Acquire::Check-Date "false"')
cache=${PELNIX_FRESH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelnix-fresh}
key=$(printf '%s\n' "${sources[@]}" "$packages" "${aptopts[@]}" | sha256sum | cut -c1-12)
base=$cache/$suite-$key-$(date -u +%G-W%V).tar

# The base root: made under a lock, into a private name, renamed once
# complete; older ones are removed (runs at the same time take the lock
# before they unpack theirs, so none is removed under a reader).
mkdir -p "$cache" || fail "cannot make $cache"
exec 9>"$cache/.lock"
flock 9
if [[ ! -s $base ]]; then
  echo "Making the base root $base"
  args=(--variant=apt --mode=root --format=tar --include="$packages")
  for opt in "${aptopts[@]}"; do args+=(--aptopt="$opt"); done
  if ! mmdebstrap "${args[@]}" "$suite" "$cache/.making-$$.tar" "${sources[@]}" >"$cache/mmdebstrap.log" 2>&1; then
    tail -n 30 "$cache/mmdebstrap.log"
    rm -f "$cache/.making-$$.tar"
    fail "mmdebstrap could not make a $suite root from $mirror"
  fi
  mv "$cache/.making-$$.tar" "$base"
  find "$cache" -maxdepth 1 -name "$suite-*.tar*" ! -name "$(basename "$base")" -delete
fi

root=$work/root
rm -rf "$work"
mkdir -p "$root" || fail "cannot make $root"
tar -xf "$base" -C "$root" || fail "cannot unpack $base"
flock -u 9
exec 9>&-
trap 'rm -rf "$work"' EXIT

# The source as a fresh clone has it: the files git knows and would add,
# no build trees.
mkdir -p "$root/src"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 -r tar -cf - --no-recursion) |
    tar -xf - -C "$root/src" || fail "cannot copy the source"
else
  tar -cf - -C "$src" --exclude='./build*' --exclude=./.git . | tar -xf - -C "$root/src" || fail "cannot copy the source"
fi
for f in scripts/sample.sh CMakeLists.txt; do
  [[ -f $root/src/$f ]] || fail "the copied source lacks $f"
done
# The machine's name service and its /etc/hosts (localhost and its own
# name), which a root made by mmdebstrap lacks.
cp -L /etc/resolv.conf "$root/etc/resolv.conf" || fail "cannot copy /etc/resolv.conf"
cp -L /etc/hosts "$root/etc/hosts" || fail "cannot copy /etc/hosts"

# What runs inside: README's first command, then the install it recommends,
# into a scratch prefix.
cat >"$root/run.sh" <<'RUN'
set -uo pipefail
cd /src || exit 1
echo "--- bash scripts/sample.sh"
bash scripts/sample.sh || { echo "sample.sh failed with status $?"; exit 1; }
echo "--- cmake --install build-sample --prefix /tmp/x"
cmake --install build-sample --prefix /tmp/x || { echo "cmake --install failed with status $?"; exit 1; }
echo "--- installed"
(cd /tmp/x && find . -type f | sort)
echo "--- /tmp/x/bin/pelnix-disk --version"
/tmp/x/bin/pelnix-disk --version
RUN

# A mount namespace of its own: /proc and a small /dev of its own inside
# the root, gone with the namespace.
log=$work/run.log
unshare --mount --propagation private bash -c '
  set -e
  root=$1
  mount --bind "$root" "$root"   # a mount point, as a machine'"'"'s / is
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=755 dev "$root/dev"
  for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
    set -- $node
    mknod -m 666 "$root/dev/$1" c "$2" "$3"
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  mount -t tmpfs -o mode=1777 tmp "$root/tmp"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb bash /run.sh
' fresh "$root" </dev/null >"$log" 2>&1
status=$?
cat "$log"
((status == 0)) || fail "the run in the fresh root ended with status $status"

grep -q '^Installing: .*libgnutls28-dev' "$log" || fail "sample.sh did not say it installs libgnutls28-dev"
grep -q '^ 1         63      40257 83 Linux' "$log" || fail "sample.sh printed no sample table"
for f in bin/pelnix-mapper bin/pelnix-disk share/man/man8/pelnix-mapper.8.gz share/man/man1/pelnix-disk.1.gz; do
  grep -qx "\./$f" "$log" || fail "cmake --install put no $f into the prefix"
done
grep -q '^pelnix-disk [0-9]' "$log" || fail "the installed pelnix-disk does not run"
echo "PASS: sample.sh and the install in a fresh $suite root"
