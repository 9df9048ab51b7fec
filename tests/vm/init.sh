#!/bin/sh
# /init of the throwaway test VM. Brings up what a real host has and the VM
# lacks (the kernel mounts no devtmpfs and loads no modules here), mounts the
# data disk that carries the disk files at /data (an ext2 file system, or
# the type DATA_FS names), runs /run.sh and reports on
# the serial console between two marker lines, then powers off.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export HOME=/tmp

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
dmesg -n 1
ip link set lo up

# The firmware leaves its last line open.
echo
echo "PELNIX-VM: BEGIN"
while read -r module; do
  args=""
  # max_part: the kernel scans a device's partition table only when its
  # nbd module may make partition devices (pelnix-disk attach).
  [ "$module" = nbd ] && args="nbds_max=${NBDS_MAX:-2}${NBD_MAX_PART:+ max_part=$NBD_MAX_PART}"
  insmod "/lib/modules/$module.ko" $args || echo "PELNIX-VM: insmod $module failed"
done </lib/modules/order

# devtmpfs makes the node as soon as the driver has probed the disk (at
# most two minutes: a VM under TCG on a loaded host is slow).
i=0
while [ ! -b /dev/vda ] && [ $i -lt 1200 ]; do usleep 100000; i=$((i + 1)); done
if mount -t "${DATA_FS:-ext2}" /dev/vda /data; then
  sh /run.sh
  echo "PELNIX-VM: run.sh ended with status $?"
  sync
  umount /data || echo "PELNIX-VM: the data disk did not unmount"
else
  echo "PELNIX-VM: the data disk did not mount"
fi
echo "PELNIX-VM: END"
poweroff -f
