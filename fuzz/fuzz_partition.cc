// Fuzzes the partition table walk: the input is a disk image whose sectors
// the walk reads through a read slot. Sectors past the input read as zeros;
// the disk's capacity comes from the first four bytes so that links past the
// end are exercised too.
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
};

int ReadImage(DiskHandle* disk, uint32_t first, uint32_t count, void* buf) {
  const Image* img = static_cast<const Image*>(disk->state);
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
  Image img{data, size};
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
  }
  Msg_Reset();
  return 0;
}
