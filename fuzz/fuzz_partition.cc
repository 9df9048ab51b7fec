// Fuzzes the partition table walk: the input is a disk image whose sectors
// the walk reads through a read slot. Sectors past the input read as zeros;
// the disk's capacity comes from the first four bytes so that links past the
// end are exercised too.
//
// Besides crashes it checks what a successful walk recorded: every entry
// lies where a description sector the walk read says, an entry of the
// master boot record as its slot says, a logical partition at that
// sector's number plus its record's start, computed without wrapping.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/disk.h"
#include "mapper/partition.h"
#include "msg/msg.h"

namespace {

struct Image {
  const uint8_t* data;
  size_t size;
  std::vector<uint32_t> sectorsRead;
};

// Byte `at` of the image as the disk shows it: zeros past its end.
uint8_t ByteAt(const Image& img, uint64_t at) { return at < img.size ? img.data[at] : 0; }

uint32_t Le32At(const Image& img, uint64_t at) {
  return uint32_t(ByteAt(img, at)) | uint32_t(ByteAt(img, at + 1)) << 8 | uint32_t(ByteAt(img, at + 2)) << 16 |
         uint32_t(ByteAt(img, at + 3)) << 24;
}

// True when record `slot` of the description sector `sector` describes
// `e` where the walk placed it.
bool RecordPlaces(const Image& img, uint32_t sector, int slot, const PartitionEntry& e) {
  const uint64_t rec = uint64_t{sector} * 512 + 446 + 16 * uint64_t(slot);
  const uint8_t type = ByteAt(img, rec + 4);
  if (type != e.rec.type || Le32At(img, rec + 12) != e.rec.size) return false;
  const uint64_t start = Le32At(img, rec + 8);
  if (e.number <= 4) return sector == 0 && slot == e.number - 1 && start == e.rec.start;
  const bool extended = type == 0x05 || type == 0x0F || type == 0x85;
  return sector != 0 && !extended && type != 0 && uint64_t{sector} + start == e.rec.start;
}

bool PlacedAsDescribed(const Image& img, const PartitionEntry& e) {
  for (uint32_t sector : img.sectorsRead) {
    for (int slot = 0; slot < 4; ++slot) {
      if (RecordPlaces(img, sector, slot, e)) return true;
    }
  }
  return false;
}

int ReadImage(DiskHandle* disk, uint32_t first, uint32_t count, void* buf) {
  Image* img = static_cast<Image*>(disk->state);
  img->sectorsRead.push_back(first);
  uint8_t* out = static_cast<uint8_t*>(buf);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t off = (uint64_t(first) + i) * 512;
    std::memset(out + size_t(i) * 512, 0, 512);
    if (off < img->size) {
      size_t n = img->size - off < 512 ? size_t(img->size - off) : 512;
      std::memcpy(out + size_t(i) * 512, img->data + off, n);
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image img{data, size, {}};
  DiskHandle disk{};
  disk.read = ReadImage;
  disk.state = &img;
  disk.capacity = size >= 4 ? (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16) + 1
                            : 1;
  // The walk's complaints go through stdio's stderr: point that at
  // /dev/null, leaving the descriptor to the fuzzer's and the sanitizers'
  // own reports.
  static bool quiet = [] {
    if (std::getenv("PELNIX_FUZZ_VERBOSE") != nullptr) return false;
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) stderr = sink;
    return sink != nullptr;
  }();
  (void)quiet;
  if (Partition_ReadTable(&disk)) {
    for (int n = 0; n < 40; ++n) Partition_Find(n);
    for (int i = 0; i < Partition_Count(); ++i) {
      if (!PlacedAsDescribed(img, Partition_Entries()[i])) {
        std::fprintf(stdout, "entry %d is not where its description sector places it\n", i);
        std::abort();
      }
    }
  }
  Msg_Reset();
  return 0;
}
