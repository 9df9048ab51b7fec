// The mark of a COW file placed on aligned sectors.
#include "disklib/cowdisk_align.h"

#include <endian.h>

#include <cerrno>
#include <cstring>

#include "disklib/cowdisk_validate.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

// The eight bytes are compared as a whole, the closing zero byte included.
constexpr char kAlignMagic[8] = {'A', 'L', 'I', 'G', 'N', 'E', 'D', '\0'};

// A commit mark takes 12 bytes from byte 1636, thus ends at 1648, well before 2032.
static_assert(COWDISK_ALIGN_MARK_OFFSET >= COWDISK_HEADER_SIZE + 12, "clear of the committed-child mark");
// The mark ends at byte 2044, inside the 2048 bytes of the four header sectors.
static_assert(COWDISK_ALIGN_MARK_OFFSET + COWDISK_ALIGN_MARK_SIZE <= COWDISK_HEADER_SECTORS * DISK_SECTOR_SIZE,
              "inside the header sectors");

}  // namespace

uint32_t COWDiskAlignUnitOf(const uint8_t* head, size_t length) {
  // Fewer than 2044 bytes cannot hold the whole mark, so such a file counts as unmarked.
  if (length < COWDISK_ALIGN_MARK_OFFSET + COWDISK_ALIGN_MARK_SIZE) return 1;
  const uint8_t* mark = head + COWDISK_ALIGN_MARK_OFFSET;
  if (std::memcmp(mark, kAlignMagic, sizeof kAlignMagic) != 0) return 1;
  uint32_t unit;
  std::memcpy(&unit, mark + sizeof kAlignMagic, sizeof unit);
  unit = le32toh(unit);
  // The grain-size rule bounds the unit too: a power of two, at most
  // COWDISK_MAX_GRAIN_SIZE sectors.
  return COWDiskGrainSizeUsable(unit) ? unit : 1;
}

bool COWDiskMarkAligned(DiskHandle* disk, uint32_t unit) {
  COWDiskState* st = COWDiskGetState(disk);
  uint8_t mark[COWDISK_ALIGN_MARK_SIZE];
  std::memcpy(mark, kAlignMagic, sizeof kAlignMagic);
  const uint32_t le = htole32(unit);
  std::memcpy(mark + sizeof kAlignMagic, &le, sizeof le);
  // A short write sets no errno, so a value left at 0 is reported as ENOSPC below.
  errno = 0;
  if (g_sys.pwrite(st->fd.get(), mark, sizeof mark, COWDISK_ALIGN_MARK_OFFSET) != static_cast<ssize_t>(sizeof mark)) {
    if (errno == 0) errno = ENOSPC;
    Msg_Append("msg.cowdisk.initFailed", "Failed to initialize %s: %s\n", disk->name.c_str(), Msg_ErrString());
    return false;
  }
  // Set only once the mark is written, so handle and file agree; with unit 8, COWDiskPlaceAt then
  // moves sector 5 to 8.
  st->placeAlign = unit;
  return true;
}
