// Description sectors of a PC partition table.
#include "tests/support/mbr.h"

#include <stdexcept>

namespace testsupport {

namespace {

// Builds partition-table sectors in 512-byte strings. DescriptionSector starts from zeros and
// fills the slots through PutMbrRecord, which can also overwrite one slot of an existing sector.
// Numbers are written low byte first, whatever the host's order.
constexpr size_t kRecordOffset = 446;
constexpr size_t kRecordSize = 16;

void PutLe32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

// Cylinder-head-sector form of `lba`, as the three record bytes.
void PutChs(char* out, uint32_t lba, uint32_t heads, uint32_t sectorsPerTrack) {
  // Sectors count from 1, the others from 0: with 16 heads and 63 sectors, LBA 1071 is cylinder 1,
  // head 1, sector 1.
  const uint32_t c = lba / (heads * sectorsPerTrack), h = (lba / sectorsPerTrack) % heads,
                 s = lba % sectorsPerTrack + 1;
  out[0] = static_cast<char>(h);
  // Cylinder bits 8 and 9 go into the top two bits: cylinder 300 (0x12C) adds 0x40 here and leaves
  // 0x2C below.
  out[1] = static_cast<char>(s | ((c >> 2) & 0xC0));
  out[2] = static_cast<char>(c & 0xFF);
}

}  // namespace

std::string DescriptionSector(std::initializer_list<MbrRecord> records) {
  std::string sector(512, '\0');
  sector[510] = static_cast<char>(0x55);
  sector[511] = static_cast<char>(0xAA);
  int slot = 0;
  // A fifth record makes PutMbrRecord throw.
  for (const MbrRecord& r : records) PutMbrRecord(sector, slot++, r);
  return sector;
}

void PutMbrRecord(std::string& sector, int slot, const MbrRecord& r) {
  if (sector.size() != 512 || slot < 0 || slot > 3) throw std::invalid_argument("PutMbrRecord");
  char* e = sector.data() + kRecordOffset + kRecordSize * slot;
  e[0] = static_cast<char>(r.boot);
  e[4] = static_cast<char>(r.type);
  if (r.heads != 0) {
    PutChs(e + 1, r.absoluteStart, r.heads, r.sectorsPerTrack);
    // The end address is the last sector inside the partition, hence the minus one.
    PutChs(e + 5, r.absoluteStart + r.size - 1, r.heads, r.sectorsPerTrack);
  }
  PutLe32(e + 8, r.start);
  PutLe32(e + 12, r.size);
}

void PutDiskSignature(std::string& sector, uint32_t signature) {
  if (sector.size() != 512) throw std::invalid_argument("PutDiskSignature");
  PutLe32(sector.data() + 440, signature);
}

}  // namespace testsupport
