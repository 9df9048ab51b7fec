# shellcheck shell=sh
# The writes of the 1 TiB scenarios, sourced by the VM's scenario scripts
# (as /big_writes.sh) and by the host scripts that check what the VM wrote.
# Into a region of SECTORS sectors (a device, or a partition of a disk):
# 8 sectors across byte 2^31, 8 across byte 2^32 and the region's last
# sector, each from its own 4 KiB of the pattern file (big.pat, 12 KiB of
# random bytes made on the host), so that a write that lands elsewhere, or
# wraps round at 32 bits, reads back wrong. BIG_TMP names a folder for
# the reads (default /tmp).

# Prints "INDEX SECTOR COUNT" for each write into a region of $1 sectors.
big_writes() {
  echo "0 4194300 8"
  echo "1 8388604 8"
  echo "2 $(($1 - 1)) 1"
}

# big_write DEV SECTORS PAT: the writes, through the device.
big_write() {
  big_writes "$2" | while read -r i s n; do
    dd if="$3" of="$1" bs=512 skip=$((i * 8)) seek="$s" count="$n" conv=fsync 2>/dev/null || {
      echo "the write of $n sectors at sector $s of $1 failed"
      return 1
    }
  done
}

# big_compare FILE SECTORS PAT [FIRST]: the writes read back from FILE (a
# device, or a raw image holding the region from its sector FIRST); prints
# what differs.
big_compare() {
  big_writes "$2" | while read -r i s n; do
    dd if="$3" bs=512 skip=$((i * 8)) count="$n" 2>/dev/null >"${BIG_TMP:-/tmp}/big.want"
    dd if="$1" bs=512 skip=$((${4:-0} + s)) count="$n" 2>/dev/null >"${BIG_TMP:-/tmp}/big.got"
    cmp -s "${BIG_TMP:-/tmp}/big.want" "${BIG_TMP:-/tmp}/big.got" || { echo "the $n sectors at sector $s of $1 do not read back"; return 1; }
  done
}
