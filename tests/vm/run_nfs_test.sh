#!/usr/bin/env bash
# The NFS part of the real-kernel test: boots Debian's kernel in a throwaway
# VM (software emulation), starts the kernel's NFS server on a directory and
# mounts it on two "hosts" (mount and UTS namespaces with their own names),
# then runs the lock scenarios of tests/vm/nfs_scenarios.sh across them with
# a statically linked pelnix-mapper.
#
#   run_nfs_test.sh BUILD_DIR [VM_DISKS]
#
# BUILD_DIR is a configured build; VM_DISKS the vm_disks program built from
# tests/vm/vm_disks.cc (default BUILD_DIR/tests/vm_disks). The static
# programs are built in BUILD_DIR/vm-static, the run's files are left in
# BUILD_DIR/vm-nfs (console log: vm-nfs/console.log). Exit status 0 when every scenario passed, 1
# otherwise, 77 (skipped) when the host cannot run the VM at all; with
# CI=true that is a failure too, unless PELNIX_ALLOW_VM_SKIP=1.
# SCENARIOS=a,b runs only those scenarios; TORTURE_HOLDS sets the locks
# each locker of a torture round holds (4: a lock over NFS in the VM takes
# about a second), TORTURE_KILLS the lockers killed on each host in the
# second round (2; 0 leaves that round out); VM_LIMIT bounds the VM's run
# in seconds (600: it only stops a hang; a run on two loaded processors
# takes about two and a half minutes).
set -uo pipefail
source "$(dirname "$0")/vm_lib.sh"

build=${1:?usage: run_nfs_test.sh BUILD_DIR [VM_DISKS]}
build=$(cd "$build" && pwd)
disks_tool=${2:-$build/tests/vm_disks}
work=$build/vm-nfs
start=$SECONDS
all_scenarios=nfs_basics,mapper,exclusion,torture

vm_preflight
vm_nfs_parts || vm_cannot_run "no NFS server (fetching Debian's NFS packages failed)"
[[ -x $disks_tool ]] || { echo "FAIL: $disks_tool is not built"; exit 1; }
mapper=$(vm_static_mapper "$build/vm-static") || { echo "FAIL: the static pelnix-mapper does not build"; exit 1; }

rm -rf "$work" && mkdir -p "$work/data/disks" "$work/host"
"$disks_tool" make "$work/host" || exit 1
cp "$work"/host/{root,child}.cow "$work/data/disks/"
root=$work/initramfs
vm_initramfs_tree "$root"
cp "$VM_NFS_DIR"/modules/*.ko "$root/lib/modules/"
printf '%s\n' "${VM_NFS_MODULES[@]}" >>"$root/lib/modules/order"
cp -a "$VM_NFS_DIR"/root/. "$root/"
cp "$mapper" "$root/bin/pelnix-mapper"
# The lockers of the torture, linked statically against the libraries the
# static mapper build made.
static=$build/vm-static
g++ -std=c++20 -O2 -static -I"$VM_SRC" -I"$static/generated" -o "$root/bin/pelnix-locker" \
  "$VM_SRC/tests/host/locker/locker.cc" "$static"/libpelnix_host.a "$static"/libpelnix_config.a \
  "$static"/libpelnix_msg.a "$static"/libpelnix_platform.a 2>&1 |
  grep -v -e 'statically linked applications requires at runtime' -e 'in function' >&2
[[ -x $root/bin/pelnix-locker ]] || { echo "FAIL: the static pelnix-locker does not build"; exit 1; }
cp "$VM_SRC/tests/vm/nfs_scenarios.sh" "$root/run.sh"
vm_pack "$root" "$work/initramfs.cpio.gz"
vm_data_image "$work/data.img" 32M "$work/data" || exit 1
vm_log "prepared in $((SECONDS - start)) s"

boot=$SECONDS
vm_boot "$work/initramfs.cpio.gz" "$work/data.img" "$work/console.log" ${VM_LIMIT:-600} 512 \
  "SCENARIOS=${SCENARIOS:-$all_scenarios} TORTURE_HOLDS=${TORTURE_HOLDS:-4} TORTURE_KILLS=${TORTURE_KILLS:-2}"
qemu_status=$?
vm_log "VM ran $((SECONDS - boot)) s (qemu status $qemu_status)"

failures=$(vm_console_failures "$work/console.log" "${SCENARIOS:-$all_scenarios}")
vm_log "total $((SECONDS - start)) s"
if ((failures)); then
  echo "FAIL: $failures scenario(s) failed; console log in $work/console.log"
  exit 1
fi
echo "PASS"
