# shellcheck shell=bash
# Shared pieces of the throwaway-VM runs (sourced by tests/vm/run_vm_test.sh
# and bench/vm_nbd_bench.sh): Debian's kernel fetched once into a cache, a
# statically linked pelnix-mapper, an initramfs built around busybox, and
# qemu under software emulation with the serial console in a file.
#
# The VM has no network device. Disk files travel on a small virtio disk
# holding an ext2 file system, made on the host with `mke2fs -d` and read
# back with `debugfs`, so neither side needs root or a loop device.

VM_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VM_CACHE=${PELNIX_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelnix-vm}

# The kernel the VM boots: a series of Debian 12's kernels, 6.1 (the
# default kernel, linux-image-amd64) or 6.12 (linux-image-6.12-amd64, the
# first with ublk). Set VM_KERNEL_SERIES before sourcing this file.
VM_KERNEL_SERIES=${VM_KERNEL_SERIES:-6.1}

# Loaded in this order inside the VM (the modules carry no modules.dep):
# ext4 serves the ext2 mounts and needs crc32c for them; virtio_blk carries
# the data disk; nbd, and on 6.12 ublk_drv, last. 6.12 has the virtio core
# built in.
if [[ $VM_KERNEL_SERIES == 6.1 ]]; then
  VM_MODULES=(crc16 mbcache jbd2 crc32c_generic ext4
    virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk
    nbd)
else
  VM_MODULES=(crc16 mbcache jbd2 crc32c_generic ext4 virtio_blk nbd ublk_drv)
fi

vm_log() { printf '[vm] %s\n' "$*" >&2; }

# Tools the host needs. Prints the missing ones; answers 1 when any is.
vm_missing_tools() {
  local missing=() t
  for t in qemu-system-x86_64 cpio gzip mke2fs debugfs xz gcc cmake nbd-client; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  [[ -x /bin/busybox ]] && /bin/busybox --list >/dev/null 2>&1 || missing+=(busybox-static)
  # A static C library, for the mapper and the helper.
  [[ -e /usr/lib/x86_64-linux-gnu/libc.a ]] || missing+=(libc.a)
  ((${#missing[@]} == 0)) && return 0
  printf '%s\n' "${missing[@]}"
  return 1
}

# The versioned kernel package that linux-image-amd64 points at.
# Ends the test as skipped (status 77) because the host cannot run the VM;
# under CI=true that is a failure, unless PELNIX_ALLOW_VM_SKIP=1.
vm_cannot_run() {
  vm_log "cannot run the VM: $*"
  if [[ ${CI:-} == true && ${PELNIX_ALLOW_VM_SKIP:-} != 1 ]]; then
    echo "FAIL: the real-kernel test must run under CI"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

# What every VM test needs before it builds anything: the tools, a qemu that
# starts under TCG, and the kernel (fetched once into the cache).
vm_preflight() {
  local missing
  if ! missing=$(vm_missing_tools); then
    vm_cannot_run "missing ${missing//$'\n'/ }"
  fi
  echo quit | timeout 30 qemu-system-x86_64 -accel tcg -M none -nodefaults -display none -monitor stdio \
    >/dev/null 2>&1 || vm_cannot_run "qemu-system-x86_64 does not start under TCG"
  vm_kernel || vm_cannot_run "no kernel (fetching Debian's kernel package failed)"
}

# Shows the VM's own console lines (less the kernel's) on standard error
# and prints the number of failures: a missing end marker, and each of the
# comma-separated scenarios that did not report PASS.
vm_console_failures() {  # console log, scenarios
  local console=$1 failures=0 s
  grep -a '^PELNIX-VM:' "$console" | sed 's/\r$//' >&2
  grep -aq '^PELNIX-VM: END' "$console" || { echo "FAIL: the VM did not reach its end marker" >&2; failures=1; }
  for s in ${2//,/ }; do
    grep -aq "^PELNIX-VM: scenario $s: PASS" "$console" || failures=$((failures + 1))
  done
  echo "$failures"
}

# The package that names the newest kernel of the series.
vm_kernel_meta() {
  if [[ $VM_KERNEL_SERIES == 6.1 ]]; then echo linux-image-amd64; else echo "linux-image-$VM_KERNEL_SERIES-amd64"; fi
}

vm_kernel_package() {
  apt-cache depends "$(vm_kernel_meta)" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}

# Sets VM_KERNEL (an uncompressed vmlinux when it could be made, else the
# vmlinuz) and VM_MODDIR, fetching and unpacking the kernel package on first
# use. Never installs anything on the host.
#
# Runs at the same time share the cache safely: a kernel is fetched only
# under an exclusive flock on the cache folder, into a private temporary
# that is renamed into place once complete, and a kernel in the cache is
# never removed or changed, since another run may be booting it.
vm_kernel() {
  local dir lock
  dir=$(vm_cached_kernel)
  if [[ -z $dir ]]; then
    mkdir -p "$VM_CACHE" && exec {lock}<"$VM_CACHE" || return 1
    if ! flock -n "$lock"; then
      vm_log "waiting for another run to fetch the kernel into $VM_CACHE"
      flock -w "${VM_CACHE_WAIT:-1800}" "$lock" || vm_log "gave up waiting for the lock on $VM_CACHE"
    fi
    # The run that held the lock may have fetched it meanwhile.
    dir=$(vm_cached_kernel)
    [[ -n $dir ]] || dir=$(vm_fetch_kernel)
    exec {lock}<&-
    [[ -n $dir ]] || return 1
  fi
  VM_MODDIR=$dir/modules
  VM_KERNEL=$dir/vmlinuz
  [[ -s $dir/vmlinux ]] && VM_KERNEL=$dir/vmlinux
  return 0
}

# The newest complete kernel of the series in the cache (a folder holding
# its ready mark), or nothing. "6.1." does not match "6.12.".
vm_cached_kernel() {
  local ready
  ready=$(ls -d "$VM_CACHE/linux-image-$VM_KERNEL_SERIES."*/ready 2>/dev/null | sort -V | tail -n 1)
  [[ -n $ready ]] && echo "${ready%/ready}"
}

# Fetches the kernel package and unpacks what the VM needs into a new
# folder of the cache, and prints that folder. The caller holds the lock.
vm_fetch_kernel() {
  local pkg sudo_cmd="" tmp final
  pkg=$(vm_kernel_package)
  if [[ -z $pkg ]]; then
    # A machine whose package lists were never fetched knows no kernel.
    [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo -n"
    $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null 2>&1
    pkg=$(vm_kernel_package)
  fi
  if [[ -z $pkg ]]; then
    vm_log "cannot tell which kernel package $(vm_kernel_meta) depends on (apt-get update?)"
    return 1
  fi
  # Temporaries left by runs that died while fetching: only the holder of
  # the lock fetches, and that is this run.
  rm -rf "$VM_CACHE"/.fetch-*
  tmp=$(mktemp -d "$VM_CACHE/.fetch-XXXXXX") && chmod 755 "$tmp" || return 1
  vm_log "fetching $pkg into $VM_CACHE"
  if ! vm_unpack_kernel "$pkg" "$tmp"; then
    rm -rf "$tmp"
    return 1
  fi
  # A folder of that name without its ready mark is not this code's (it
  # renames only complete kernels); it is left alone and the new one is
  # put beside it.
  final=$VM_CACHE/$pkg
  [[ -e $final ]] && final=$(mktemp -u "$final.XXXXXX")
  mv -T "$tmp" "$final" || { rm -rf "$tmp"; return 1; }
  echo "$final"
}

# Downloads the kernel package $1 into the folder $2 and leaves there the
# modules the VM loads (uncompressed: busybox's insmod takes plain ones, and
# 6.12's are xz-compressed), vmlinuz, vmlinux when it can be made, and the
# ready mark.
vm_unpack_kernel() {
  local pkg=$1 dir=$2 m f
  mkdir -p "$dir/unpack" "$dir/modules" || return 1
  # apt's download sandbox user may not write into the cache; the warning
  # it prints about downloading as root is harmless.
  (cd "$dir" && apt-get download "$pkg" 2>&1 | { grep -v '^W: Download is performed unsandboxed' >&2 || true; }) ||
    return 1
  dpkg-deb -x "$dir"/"$pkg"_*.deb "$dir/unpack" || return 1
  for m in "${VM_MODULES[@]}"; do
    vm_copy_module "$dir/unpack/lib/modules" "$m" "$dir/modules" || { vm_log "module $m missing from $pkg"; return 1; }
  done
  cp "$dir"/unpack/boot/vmlinuz-* "$dir/vmlinuz" || return 1
  vm_extract_vmlinux "$dir/vmlinuz" "$dir/vmlinux" || rm -f "$dir/vmlinux"
  rm -rf "$dir/unpack" "$dir"/*.deb
  touch "$dir/ready"
}

# Copies the module $2 found under the tree $1 into the folder $3 as $2.ko,
# decompressing it when it is stored as $2.ko.xz.
vm_copy_module() {
  local f
  f=$(find "$1" -name "$2.ko" -o -name "$2.ko.xz" | head -n 1)
  [[ -n $f ]] || return 1
  case $f in
    *.xz) xz -dc "$f" >"$3/$2.ko" || return 1 ;;
    *) cp "$f" "$3/$2.ko" || return 1 ;;
  esac
}

# vmlinuz is a boot stub around a compressed ELF kernel; QEMU boots the ELF
# directly (through its PVH note) in half the time. Finds the xz or zstd
# stream by its magic and keeps the first one that decompresses to an ELF.
vm_extract_vmlinux() {
  local in=$1 out=$2 pair magic tool pos
  for pair in '\xfd7zXZ\x00:xz' '\x28\xb5\x2f\xfd:zstd'; do
    magic=${pair%:*} tool=${pair#*:}
    command -v "$tool" >/dev/null 2>&1 || continue
    for pos in $(LC_ALL=C grep -obUaP "$magic" "$in" | cut -d: -f1); do
      tail -c +$((pos + 1)) "$in" | "$tool" -dc >"$out" 2>/dev/null
      [[ $(head -c 4 "$out" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] && return 0
    done
  done
  return 1
}

# Builds pelnix-mapper statically in its own build directory (next to the
# caller's), and prints its path.
vm_static_mapper() {
  local dir=$1
  local gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  cmake -S "$VM_SRC" -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELNIX_STATIC=ON \
    -DPELNIX_TESTS=OFF -DPELNIX_BENCH=OFF >/dev/null || return 1
  # The glibc warnings about name lookup in static programs do not apply:
  # the mapper only connects to the numeric address 127.0.0.1.
  cmake --build "$dir" --target pelnix-mapper -j "$(nproc)" 2>&1 |
    grep -v -e 'statically linked applications requires at runtime' -e 'in function' >&2
  [[ -x $dir/pelnix-mapper ]] || return 1
  echo "$dir/pelnix-mapper"
}

# Copies a dynamically linked program and the libraries ldd lists into the
# tree at $2: the libraries at their paths on the host, the program there
# too or at $3 (a program of the build tree goes to /bin: the build tree may
# lie under /tmp, which the VM's /init covers with a tmpfs).
vm_copy_with_libs() {
  local bin=$1 root=$2 dest=${3:-$1} lib
  mkdir -p "$root$(dirname "$dest")"
  cp -L "$bin" "$root$dest"
  for lib in $(ldd "$bin" 2>/dev/null | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -Ln "$lib" "$root$lib"
  done
}

# Lays out the initramfs tree at $1 with busybox and its applets, the
# modules and the generic /init; the caller adds /run.sh and its programs.
vm_initramfs_tree() {
  local root=$1
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,mnt,data,lib/modules}
  cp /bin/busybox "$root/bin/busybox"
  local applet
  for applet in $(/bin/busybox --list); do
    [[ -e $root/bin/$applet ]] || ln -s busybox "$root/bin/$applet"
  done
  cp "$VM_MODDIR"/*.ko "$root/lib/modules/"
  printf '%s\n' "${VM_MODULES[@]}" >"$root/lib/modules/order"
  cp "$VM_SRC/tests/vm/init.sh" "$root/init"
  chmod +x "$root/init"
}

# Packs the tree at $1 into the gzip'ed newc archive $2.
vm_pack() {
  (cd "$1" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$2"
}

# An ext2 image $1 of size $2 holding the tree $3 (sparse on the host).
vm_data_image() {
  rm -f "$1"
  mke2fs -q -F -t ext2 -b 4096 -d "$3" "$1" "$2"
}

# Copies /disks out of the data image $1 into the directory $2.
vm_data_fetch() {
  rm -rf "$2" && mkdir -p "$2"
  debugfs -R "rdump /disks $2" "$1" >/dev/null 2>&1 && [[ -d $2/disks ]]
}

# Boots the kernel with the initramfs $1 and data image $2, the console in
# file $3, at most $4 seconds, with $5 MiB of memory; $6 is added to the
# kernel command line (KEY=VALUE words there reach /init's environment).
# no_timer_check: under a loaded host the emulated clock is slow enough for
# the kernel to judge its IO-APIC timer broken and panic at boot.
# VM_CPUS sets the number of emulated processors; VM_PIDFILE names a file
# for qemu's process id.
vm_boot() {
  local initrd=$1 data=$2 log=$3 limit=$4 mem=${5:-512} extra=${6:-}
  local pidfile=()
  [[ -n ${VM_PIDFILE:-} ]] && pidfile=(-pidfile "$VM_PIDFILE")
  timeout --kill-after=10 "$limit" qemu-system-x86_64 "${pidfile[@]}" \
    -accel tcg -cpu max -smp "${VM_CPUS:-1}" -m "$mem" \
    -nodefaults -nographic -no-reboot -monitor none \
    -serial "file:$log" \
    -drive "file=$data,format=raw,if=virtio,cache=unsafe" \
    -kernel "$VM_KERNEL" -initrd "$initrd" \
    -append "console=ttyS0 quiet panic=-1 no_timer_check $extra"
}

# The kernel's NFS server and client, in insmod order (dependencies first).
VM_NFS_MODULES=(sunrpc grace lockd nfs_acl auth_rpcgss nfsd netfs fscache nfs dns_resolver nfsv4)
# Debian packages whose files the NFS server needs in the VM: the server's
# programs, and the libraries of rpc.mountd that a host may lack (libc,
# libblkid and libuuid are on every Debian host).
VM_NFS_PACKAGES=(nfs-kernel-server libwrap0 libtirpc3 libtirpc-common libnsl2 libgssapi-krb5-2 libkrb5-3
  libk5crypto3 libkrb5support0 libcom-err2 libkeyutils1)

# Sets VM_NFS_DIR to a folder of the cache holding modules/ (the NFS
# modules of the kernel vm_kernel chose) and root/ (rpc.nfsd, exportfs,
# rpc.mountd with the libraries ldd lists, /etc/netconfig), fetched and
# unpacked on first use under the cache's lock, as vm_kernel does. Nothing
# is installed on the host. Call vm_kernel first.
vm_nfs_parts() {
  local pkg lock rc=0
  pkg=$(basename "$(dirname "$VM_MODDIR")")
  pkg=${pkg%%-amd64*}-amd64  # a kernel folder may carry a suffix
  VM_NFS_DIR=$VM_CACHE/nfs-$pkg
  [[ -e $VM_NFS_DIR/ready ]] && return 0
  exec {lock}<"$VM_CACHE" || return 1
  if ! flock -n "$lock"; then
    vm_log "waiting for another run to fetch into $VM_CACHE"
    flock -w "${VM_CACHE_WAIT:-1800}" "$lock" || vm_log "gave up waiting for the lock on $VM_CACHE"
  fi
  [[ -e $VM_NFS_DIR/ready ]] || vm_fetch_nfs_parts "$pkg" "$VM_NFS_DIR" || rc=1
  exec {lock}<&-
  return $rc
}

# Fetches the NFS parts for kernel package $1 into the cache folder $2. The
# caller holds the cache's lock.
vm_fetch_nfs_parts() {
  local pkg=$1 dir=$2 tmp
  # Leftovers of runs that died while fetching: only the lock's holder
  # fetches, and that is this run.
  rm -rf "$VM_CACHE"/.nfs-fetch-* "$dir"
  tmp=$(mktemp -d "$VM_CACHE/.nfs-fetch-XXXXXX") && chmod 755 "$tmp" || return 1
  vm_log "fetching the NFS parts for $pkg into $dir"
  (
    set -e
    cd "$tmp"
    apt-get download "$pkg" "${VM_NFS_PACKAGES[@]}" 2>&1 | { grep -v '^W: Download is performed unsandboxed' >&2 || true; }
    mkdir unpack modules root
    for deb in ./*.deb; do dpkg-deb -x "$deb" unpack; done
    for m in "${VM_NFS_MODULES[@]}"; do
      vm_copy_module unpack/lib/modules "$m" modules || { vm_log "module $m missing from $pkg"; exit 1; }
    done
    libs=$tmp/unpack/lib/x86_64-linux-gnu:$tmp/unpack/usr/lib/x86_64-linux-gnu
    for bin in usr/sbin/rpc.nfsd usr/sbin/exportfs usr/sbin/rpc.mountd; do
      mkdir -p "root/$(dirname "$bin")"
      cp "unpack/$bin" "root/$bin"
      if LD_LIBRARY_PATH=$libs ldd "unpack/$bin" | grep 'not found' >&2; then exit 1; fi
      for lib in $(LD_LIBRARY_PATH=$libs ldd "unpack/$bin" | grep -o '/[^ ]*'); do
        # The VM keeps the host's paths: a library unpacked here goes where
        # the host would have it.
        target=${lib#"$tmp"/unpack}
        mkdir -p "root$(dirname "$target")"
        cp -Ln "$lib" "root$target"
      done
    done
    mkdir -p root/etc
    cp unpack/etc/netconfig root/etc/netconfig
    rm -rf unpack ./*.deb
    touch ready
  ) && mv -T "$tmp" "$dir" && return 0
  rm -rf "$tmp"
  return 1
}

# The end of a VM test: its time, and PASS (status 0) or the number of
# failed scenarios and checks (status 1).
vm_verdict() {  # failures, console log, start (in SECONDS)
  vm_log "total $((SECONDS - $3)) s"
  if (($1)); then
    echo "FAIL: $1 scenario(s) or check(s) failed; console log in $2"
    exit 1
  fi
  echo "PASS"
}
