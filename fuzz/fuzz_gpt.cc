// Fuzzes the GUID partition table reader: the input is a disk image whose
// sectors the reader sees through a read slot; sectors past the input read
// as zeros, and the first byte adds up to 255 sectors to the capacity, so
// that a backup header away from the disk's end is exercised too.
//
// Besides crashes it checks what a successful read answered: the header
// used lies inside the disk and its CRC matches; the entries are numbered
// by their place in the array, in order; every entry without a problem
// lies inside the usable sectors and overlaps no other such entry; names
// are well-formed UTF-8; and no read went past the disk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/disk.h"
#include "export/gpt.h"
#include "export/partitions.h"
#include "host/util.h"
#include "msg/msg.h"
#include "quiet_front_end.h"

namespace {

struct Image {
  const uint8_t* data;
  size_t size;
};

int ReadImage(DiskHandle* disk, uint32_t first, uint32_t count, void* buf) {
  const Image* img = static_cast<const Image*>(disk->state);
  if (uint64_t{first} + count > disk->capacity) {
    std::fprintf(stdout, "read of %u sectors at %u past the disk of %u\n", count, first, disk->capacity);
    std::abort();
  }
  uint8_t* out = static_cast<uint8_t*>(buf);
  std::memset(out, 0, size_t{count} * 512);
  const uint64_t off = uint64_t{first} * 512;
  if (off < img->size) {
    const uint64_t n = std::min<uint64_t>(img->size - off, uint64_t{count} * 512);
    std::memcpy(out, img->data + off, n);
  }
  return 0;
}

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stdout, "%s\n", what);
  std::abort();
}

void CheckTable(const Image& img, uint64_t capacity, const GptTable& t) {
  if (t.headerLba == 0 || t.headerLba >= capacity) Fail("header outside the disk");
  uint8_t header[512] = {};
  const uint64_t off = t.headerLba * 512;
  if (off < img.size) std::memcpy(header, img.data + off, std::min<uint64_t>(512, img.size - off));
  const uint32_t size = uint32_t(header[12]) | uint32_t(header[13]) << 8 | uint32_t(header[14]) << 16 |
                        uint32_t(header[15]) << 24;
  if (size < 92 || size > 512) Fail("header size out of bounds");
  const uint32_t crc = uint32_t(header[16]) | uint32_t(header[17]) << 8 | uint32_t(header[18]) << 16 |
                       uint32_t(header[19]) << 24;
  std::memset(header + 16, 0, 4);
  if (Util_Crc32(header, size) != crc) Fail("header CRC does not match");
  int32_t previous = 0;
  for (const GptPartition& p : t.partitions) {
    if (p.number <= previous || uint64_t(p.number) > t.entryCount) Fail("entry numbers out of order");
    previous = p.number;
    if (!IsUtf8(p.name)) Fail("name is not UTF-8");
    Extent e{};
    if (Gpt_Extent(p, &e) != p.problem.empty()) Fail("extent given for a flagged entry");
    if (!p.problem.empty()) continue;
    if (p.firstLba < t.firstUsableLba || p.lastLba > t.lastUsableLba || p.lastLba >= capacity) {
      Fail("unflagged entry outside the usable sectors");
    }
    for (const GptPartition& q : t.partitions) {
      if (&q != &p && q.problem.empty() && q.firstLba <= p.lastLba && p.firstLba <= q.lastLba) {
        Fail("unflagged entries overlap");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    fuzzsupport::InstallQuietFrontEnd();
    return true;
  }();
  (void)quiet;
  Image img{data, size};
  DiskHandle disk{};
  disk.read = ReadImage;
  disk.state = &img;
  const uint64_t sectors = (uint64_t{size} + 511) / 512 + (size > 0 ? data[0] : 0);
  disk.capacity = static_cast<uint32_t>(sectors);
  PartitionTable table;
  std::string why;
  if (PARTITION_READER_ANY.read(&disk, 4096, &table, &why) && table.scheme == PartitionScheme::kGpt) {
    CheckTable(img, disk.capacity, table.gpt);
  }
  Msg_Reset();
  return 0;
}
