#!/usr/bin/env bash
# The real-kernel test: boots Debian's own kernel in a throwaway VM (software
# emulation), maps partitions of COW disks onto /dev/nbd0 with a statically
# linked pelnix-mapper, and runs the scenarios of tests/vm/scenarios.sh on
# them. Back on the host, the disks the VM wrote are checked with the disk
# library (vm_disks check), and the writes into the partition of the 1 TiB
# disk in its raw image (convert -O raw).
#
#   run_vm_test.sh BUILD_DIR [VM_DISKS]
#
# BUILD_DIR is a configured build; VM_DISKS the vm_disks program built from
# tests/vm/vm_disks.cc (default BUILD_DIR/tests/vm_disks). The static mapper
# is built in BUILD_DIR/vm-static, the run's files are left in
# BUILD_DIR/vm-test (console log: vm-test/console.log). Exit status 0 when
# every scenario and check passed, 1 otherwise, 77 (skipped) when the host
# cannot run the VM at all; with CI=true that is a failure too, unless
# PELNIX_ALLOW_VM_SKIP=1 accepts the skip.
# SCENARIOS=print,1 runs only those scenarios.
set -uo pipefail
source "$(dirname "$0")/vm_lib.sh"
source "$(dirname "$0")/big_writes.sh"

build=${1:?usage: run_vm_test.sh BUILD_DIR [VM_DISKS]}
build=$(cd "$build" && pwd)
disks_tool=${2:-$build/tests/vm_disks}
work=$build/vm-test
start=$SECONDS

vm_preflight
vm_log "kernel: $VM_KERNEL"

[[ -x $disks_tool ]] || { echo "FAIL: $disks_tool is not built"; exit 1; }
mapper=$(vm_static_mapper "$build/vm-static") || { echo "FAIL: the static pelnix-mapper does not build"; exit 1; }

rm -rf "$work" && mkdir -p "$work/data/disks" "$work/host"
"$disks_tool" make "$work/host" || exit 1
cp "$work"/host/{root,child,big}.cow "$work/host/big.part" "$work/data/disks/"
# The patterns the VM writes into the 1 TiB disk (tests/vm/big_writes.sh).
head -c 12288 /dev/urandom >"$work/data/disks/big.pat"
# README's walk-through starts from the sample disk, away from the disks
# the host checks afterwards.
mkdir -p "$work/data/walk"
cp "$build/sample/sample.cow" "$work/data/walk/" || { echo "FAIL: $build/sample/sample.cow is not built"; exit 1; }

root=$work/initramfs
vm_initramfs_tree "$root"
cp "$mapper" "$root/bin/pelnix-mapper"
gcc -static -O2 -Wall -Wextra -Werror -o "$root/bin/nbd_disconnect" "$VM_SRC/tests/vm/nbd_disconnect.c" || exit 1
# e2fsprogs, for a real mke2fs and the e2fsck that busybox lacks.
vm_copy_with_libs "$(command -v mke2fs)" "$root"
vm_copy_with_libs "$(command -v e2fsck)" "$root"
mkdir -p "$root/sbin" && for t in mke2fs e2fsck; do
  [[ -e $root/sbin/$t ]] || ln -s "$(command -v $t)" "$root/sbin/$t"
done
# mke2fs as mkfs.ext4 makes ext4, as README's walk-through runs it.
ln -sf "$(command -v mke2fs)" "$root/sbin/mkfs.ext4"
# pelnix-disk serve and the kernel's NBD client, with their libraries.
vm_copy_with_libs "$build/pelnix-disk" "$root" /bin/pelnix-disk
vm_copy_with_libs "$(command -v nbd-client)" "$root"
[[ -e $root/sbin/nbd-client ]] || ln -s "$(command -v nbd-client)" "$root/sbin/nbd-client"
cp "$VM_SRC/tests/vm/scenarios.sh" "$root/run.sh"
cp "$VM_SRC/tests/vm/big_writes.sh" "$root/big_writes.sh"
vm_pack "$root" "$work/initramfs.cpio.gz"
vm_data_image "$work/data.img" 128M "$work/data" || exit 1
vm_log "prepared in $((SECONDS - start)) s"

boot=$SECONDS
extra=""
[[ -n ${SCENARIOS:-} ]] && extra="SCENARIOS=$SCENARIOS"
vm_boot "$work/initramfs.cpio.gz" "$work/data.img" "$work/console.log" 600 512 "$extra"
qemu_status=$?
vm_log "VM ran $((SECONDS - boot)) s (qemu status $qemu_status)"

failures=$(vm_console_failures "$work/console.log" "${SCENARIOS:-print,1,2,readonly,3,4,flush,serve,walkthrough,big}")

# The host's view of what the VM wrote.
if [[ -z ${SCENARIOS:-} ]]; then
  if vm_data_fetch "$work/data.img" "$work/result"; then
    "$disks_tool" check "$work/host" "$work/result/disks" || failures=$((failures + 1))
    # The writes into the 1 TiB disk's partition, in the raw image of it.
    read -r first sectors _ <"$work/host/big.part"
    if ! "$build/pelnix-disk" convert -q -O raw "$work/result/disks/big.cow" "$work/big.img"; then
      echo "FAIL: big.cow does not convert back"
      failures=$((failures + 1))
    elif err=$(BIG_TMP=$work big_compare "$work/big.img" "$sectors" "$work/data/disks/big.pat" "$first"); then
      echo "host: the writes into the 1 TiB disk's partition read back through convert -O raw"
    else
      echo "FAIL: $err"
      failures=$((failures + 1))
    fi
    rm -f "$work/big.img"
  else
    echo "FAIL: the disks could not be read back from the data image"
    failures=$((failures + 1))
  fi
fi

vm_verdict "$failures" "$work/console.log" "$start"
