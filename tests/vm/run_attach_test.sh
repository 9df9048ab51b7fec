#!/usr/bin/env bash
# The real-kernel test of pelnix-disk attach: boots Debian's kernel in a
# throwaway VM with the nbd module allowed partition devices (max_part=8),
# attaches a COW disk with a PC table and one with a GPT (both written by
# sfdisk and sgdisk on raw images and converted on the host), and runs
# tests/vm/attach_scenarios.sh: the kernel lists their partitions, an ext4
# is made on /dev/nbd0p2, mounted, written and unmounted; a 1 TiB disk is
# written across 2^31 and 2^32 bytes and at its last sector and read back
# by a new attach. Back on the host the disks are converted into raw images
# and the file and the writes read from them.
#
# With VM_KERNEL_SERIES=6.12 it boots Debian's 6.12 kernel instead and runs
# the scenarios over ublk (attach --ublk, on copies of the disks named
# ublk-*.cow); ATTACH_TRANSPORTS="nbd ublk" runs both there. The file each
# transport wrote is read back on the host. Over ublk an ordinary user
# also attaches a disk of its own as an unprivileged device (ublk-user)
# and writes into it; the host reads the write back.
#
#   [VM_KERNEL_SERIES=6.12] run_attach_test.sh BUILD_DIR
#
# Exit status 0 when every scenario and check passed, 1 otherwise, 77 when
# the host cannot run the VM (see run_vm_test.sh).
set -uo pipefail
source "$(dirname "$0")/vm_lib.sh"
source "$(dirname "$0")/big_writes.sh"

build=${1:?usage: run_attach_test.sh BUILD_DIR}
build=$(cd "$build" && pwd)
work=$build/vm-attach
transports=nbd
if [[ ${VM_KERNEL_SERIES:-6.1} != 6.1 ]]; then
  work=$build/vm-attach-$VM_KERNEL_SERIES
  transports=${ATTACH_TRANSPORTS:-ublk}
fi
start=$SECONDS

vm_preflight
vm_log "kernel: $VM_KERNEL"
for tool in sfdisk sgdisk debugfs; do
  command -v $tool >/dev/null 2>&1 || { echo "FAIL: $tool is not installed"; exit 1; }
done

# pelnix-disk as built, with the libraries it links (GnuTLS has no static
# build), as the serve scenario takes it.
disk=$build/pelnix-disk
[[ -x $disk ]] || { echo "FAIL: $disk is not built"; exit 1; }

rm -rf "$work" && mkdir -p "$work/data/disks" "$work/host"
# 130 whole cylinders: the COW disks are exactly as long as the images.
bytes=$((130 * 16 * 63 * 512))
truncate -s $bytes "$work/host/mbr.img" "$work/host/gpt.img"
printf 'label: dos\n,8M,83\n,16M,83\n,,5\n,8M,83\n' | sfdisk -q "$work/host/mbr.img" || exit 1
sgdisk -n1:2048:+8M -t1:ef00 -c1:esp -n2:0:+32M -t2:8300 -c2:data -n3:0:0 "$work/host/gpt.img" >/dev/null || exit 1
for t in mbr gpt; do
  "$build/pelnix-disk" convert -q "$work/host/$t.img" "$work/data/disks/$t.cow" || exit 1
  [[ $transports == *ublk* ]] && cp "$work/data/disks/$t.cow" "$work/data/disks/ublk-$t.cow"
done
# A 1 TiB disk, a sparse file of half a MiB, and the patterns the VM writes
# into it (tests/vm/big_writes.sh).
"$disk" create -q "$work/data/disks/big.cow" 1T || exit 1
"$disk" info --json "$work/data/disks/big.cow" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])' >"$work/data/disks/big.bytes" || exit 1
echo $(($(cat "$work/data/disks/big.bytes") / 512)) >"$work/data/disks/big.sectors"
head -c 12288 /dev/urandom >"$work/data/disks/big.pat"
[[ $transports == *ublk* ]] && cp "$work/data/disks/big.cow" "$work/data/disks/ublk-big.cow"
# The ordinary user's disk (the ublk-user scenario).
[[ $transports == *ublk* ]] && { "$disk" create -q "$work/data/disks/ublk-user.cow" 64M || exit 1; }
scenarios=
[[ $transports == *nbd* ]] && scenarios+=gpt,mbr,signal,fork,big,
[[ $transports == *ublk* ]] && scenarios+=ublk-gpt,ublk-mbr,ublk-signal,ublk-fork,ublk-big,ublk-user

root=$work/initramfs
vm_initramfs_tree "$root"
vm_copy_with_libs "$disk" "$root" /bin/pelnix-disk
vm_copy_with_libs "$(command -v mke2fs)" "$root"
mkdir -p "$root/sbin" "$root/etc" && { [[ -e $root/sbin/mke2fs ]] || ln -s "$(command -v mke2fs)" "$root/sbin/mke2fs"; }
# Where mke2fs finds what an ext4 is.
cp /etc/mke2fs.conf "$root/etc/"
cp "$VM_SRC/tests/vm/attach_scenarios.sh" "$root/run.sh"
cp "$VM_SRC/tests/vm/big_writes.sh" "$root/big_writes.sh"
gcc -static -O2 -Wall -Wextra -Werror -o "$root/bin/as_user" "$VM_SRC/tests/vm/as_user.c" || exit 1
vm_pack "$root" "$work/initramfs.cpio.gz"
vm_data_image "$work/data.img" 256M "$work/data" || exit 1
vm_log "prepared in $((SECONDS - start)) s"

boot=$SECONDS
vm_boot "$work/initramfs.cpio.gz" "$work/data.img" "$work/console.log" 600 512 \
  "NBD_MAX_PART=8 ATTACH_TRANSPORTS=${transports// /,}"
vm_log "VM ran $((SECONDS - boot)) s (qemu status $?)"
failures=$(vm_console_failures "$work/console.log" "$scenarios")

# The file the VM wrote into the ext4 on partition 2 of each GPT disk, read
# on the host from the raw image of the disk.
if vm_data_fetch "$work/data.img" "$work/result"; then
  for t in $transports; do
    disk=gpt.cow
    [[ $t == ublk ]] && disk=ublk-gpt.cow
    if "$build/pelnix-disk" convert -q "$work/result/disks/$disk" "$work/back.img"; then
      start2=$(sgdisk -i 2 "$work/back.img" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
      dd if="$work/back.img" of="$work/part2.img" bs=512 skip="$start2" count=$((32 * 2048)) 2>/dev/null
      got=$(debugfs -R "cat /hello.txt" "$work/part2.img" 2>/dev/null)
      if [[ $got == "written through pelnix-disk attach over $t" ]]; then
        echo "host: the file written over $t reads back through convert"
      else
        echo "FAIL: the file on partition 2 of $disk reads '$got'"
        failures=$((failures + 1))
      fi
    else
      echo "FAIL: $disk does not convert back"
      failures=$((failures + 1))
    fi
    rm -f "$work/back.img" "$work/part2.img"
    # The writes into the 1 TiB disk, in the raw image of it.
    disk=big.cow
    [[ $t == ublk ]] && disk=ublk-big.cow
    if ! "$build/pelnix-disk" convert -q -O raw "$work/result/disks/$disk" "$work/back.img"; then
      echo "FAIL: $disk does not convert back"
      failures=$((failures + 1))
    elif err=$(BIG_TMP=$work big_compare "$work/back.img" "$(cat "$work/data/disks/big.sectors")" \
      "$work/data/disks/big.pat"); then
      echo "host: the writes into the 1 TiB disk over $t read back through convert -O raw"
    else
      echo "FAIL: $err"
      failures=$((failures + 1))
    fi
    rm -f "$work/back.img"
    [[ $t == ublk ]] || continue
    # What the ordinary user wrote at 1 MiB of its disk.
    if ! "$build/pelnix-disk" convert -q -O raw "$work/result/disks/user/ublk-user.cow" "$work/back.img"; then
      echo "FAIL: ublk-user.cow does not convert back"
      failures=$((failures + 1))
    elif cmp -s -n 12288 -i 1048576:0 "$work/back.img" "$work/data/disks/big.pat"; then
      echo "host: the ordinary user's write over ublk reads back through convert -O raw"
    else
      echo "FAIL: ublk-user.cow does not hold at 1 MiB what the user wrote"
      failures=$((failures + 1))
    fi
    rm -f "$work/back.img"
  done
else
  echo "FAIL: the disks could not be read back from the data image"
  failures=$((failures + 1))
fi

vm_verdict "$failures" "$work/console.log" "$start"
