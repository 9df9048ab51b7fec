#!/usr/bin/env bash
# The kernel cache of the VM runs (vm_kernel in vm_lib.sh) under runs at the
# same time, with apt-cache, apt-get and dpkg-deb replaced by stand-ins that
# make a fake kernel package slowly: one fetch serves every run, no run sees
# a half-made kernel, a failed fetch leaves nothing behind, and a kernel in
# the cache is never removed or replaced.
set -uo pipefail
source "$(dirname "$0")/vm_lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

pkg=linux-image-6.1.0-99-amd64
stubs=$work/bin
mkdir -p "$stubs"
cat >"$stubs/apt-cache" <<STUB
#!/bin/sh
echo "linux-image-amd64"
echo "  Depends: $pkg"
STUB
# apt-get download: slow, counted, and failing while \$work/fail exists.
cat >"$stubs/apt-get" <<STUB
#!/bin/sh
[ "\$1" = download ] || exit 0
echo "\$\$" >>"$work/downloads"
sleep 1
[ -e "$work/fail" ] && { echo "E: fake download failure" >&2; exit 100; }
echo fake >"\$2_1_amd64.deb"
STUB
cat >"$stubs/dpkg-deb" <<STUB
#!/bin/sh
# dpkg-deb -x DEB DIR
mkdir -p "\$3/lib/modules/6.1.0-99-amd64/kernel" "\$3/boot"
for m in ${VM_MODULES[*]}; do echo "\$m" >"\$3/lib/modules/6.1.0-99-amd64/kernel/\$m.ko"; done
echo "fake kernel" >"\$3/boot/vmlinuz-6.1.0-99-amd64"
STUB
chmod +x "$stubs"/*
export PATH=$stubs:$PATH
VM_CACHE=$work/cache

# run_kernel N: vm_kernel in a subshell; its VM_KERNEL goes to $work/kernel.N.
run_kernel() {
  (vm_kernel 2>>"$work/log" && echo "$VM_KERNEL" >"$work/kernel.$1") || echo "$1" >>"$work/failed"
}

# A failed fetch leaves no kernel and no temporary.
touch "$work/fail"
run_kernel 0
[[ -s $work/failed ]] || fail "vm_kernel succeeded although the download failed"
[[ -z $(ls -A "$VM_CACHE") ]] || fail "a failed fetch left files in the cache: $(ls -A "$VM_CACHE")"
rm -f "$work/fail" "$work/failed" "$work/downloads"

# A temporary of a run that died mid-fetch, and a half-made folder of the
# kernel's own name without its ready mark (an older run's), are in the way.
mkdir -p "$VM_CACHE/.fetch-dead/unpack" "$VM_CACHE/$pkg/unpack"

for i in 1 2 3 4 5; do run_kernel "$i" & done
wait
[[ ! -s $work/failed ]] || fail "runs failed: $(tr '\n' ' ' <"$work/failed")"
downloads=$(wc -l <"$work/downloads")
((downloads == 1)) || fail "$downloads downloads for five runs at once, expected 1"
kernel=$(cat "$work/kernel.1")
for i in 2 3 4 5; do
  [[ $(cat "$work/kernel.$i" 2>/dev/null) == "$kernel" ]] || fail "run $i uses another kernel than run 1"
done
dir=$(dirname "$kernel")
[[ -e $dir/ready && -s $kernel ]] || fail "the kernel $kernel is not complete"
for m in "${VM_MODULES[@]}"; do [[ -s $dir/modules/$m.ko ]] || fail "module $m missing"; done
[[ -d $VM_CACHE/$pkg/unpack && ! -e $VM_CACHE/$pkg/ready ]] ||
  fail "the half-made folder of another run was changed or removed"
[[ $dir != "$VM_CACHE/$pkg" ]] || fail "the new kernel was put into the half-made folder"
[[ -z $(ls -d "$VM_CACHE"/.fetch-* 2>/dev/null) ]] || fail "temporaries left: $(ls -d "$VM_CACHE"/.fetch-*)"

# A later run reuses the kernel as it is: no download, same file.
inode=$(stat -c %i "$kernel")
run_kernel 6
((downloads == $(wc -l <"$work/downloads"))) || fail "a later run fetched the kernel again"
[[ $(cat "$work/kernel.6") == "$kernel" && $(stat -c %i "$kernel") == "$inode" ]] ||
  fail "a later run replaced the cached kernel"

if ((failures)); then
  echo "--- vm_kernel's messages:"
  cat "$work/log"
  exit 1
fi
echo "PASS"
