// Reads from range-limited parents. The parent's answer must lie inside the
// asked range; an answer that does not breaks the slot's contract and ends
// the process.
#include "disklib/cowdisk_ranged.h"

#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_state.h"
#include "msg/msg.h"
#include "platform/diag.h"

// Asks the parent's validRange at most twice: first about the run, to clip the read, then, if
// nothing of it is allowed, about the grain holding its first sector, to decide whether the user
// must be asked.
int COWDiskReadNarrowed(DiskHandle* disk, uint32_t first, uint32_t count, uint8_t* buf) {
  DiskHandle* parent = disk->parent;
  DIAG_ASSERT(FILEID_COWDISK, parent != nullptr && parent->validRange != nullptr);
  uint32_t allowedFirst = first;
  uint32_t allowedCount = count;
  parent->validRange(parent, first, count, 0, &allowedFirst, &allowedCount);
  // Summed in 64 bits, so a run near the top of the 32-bit sector range cannot wrap and upset the
  // check below.
  const uint64_t end = uint64_t{first} + count;
  if (allowedCount == count) {
    DIAG_ASSERT(FILEID_COWDISK, allowedFirst == first);
  } else {
    DIAG_ASSERT(FILEID_COWDISK, allowedCount == 0 || (allowedFirst >= first && uint64_t{allowedFirst} + allowedCount <= end));
    Warning("Truncated <%u for %u> to <%u for %u>\n", first, count, allowedFirst, allowedCount);
  }
  if (allowedCount != 0) {
    // The skipped front keeps its room in the buffer: for a run at 100 cut to start at 103, data
    // lands three sectors in.
    return parent->read(parent, allowedFirst, allowedCount, buf + size_t{allowedFirst - first} * DISK_SECTOR_SIZE);
  }
  const uint32_t g = COWDiskGetState(disk)->grainSize;
  // The mask rounds down only for a power-of-two grain size: with 128, sector 300 gives 256.
  uint32_t grainFirst = first & ~(g - 1);
  uint32_t grainCount = g;
  parent->validRange(parent, grainFirst, g, 0, &grainFirst, &grainCount);
  // Part of the grain is allowed, so the run counts as read without a hint.
  if (grainCount != 0) return 0;
  int answer = Msg_Hint(true, "hint.cowdisk.wildread", MSG_HINT_OKCANCEL,
                        "There was an attempt to read %u sector(s) starting at sector %u.  This is outside the "
                        "allowable range for safe rawdisk '%s'. If you elect to continue the virtual machine, then "
                        "the read of these sectors will return undefined data to the virtual machine.  It is "
                        "unknown how the virtual machine will handle this unexpected result from the read.\n\n"
                        "Press OK to continue, Cancel to abort.\n",
                        count, first, parent->name.c_str());
  if (answer == 1) Panic("CowRead error\n");
  return 0;
}
