// The PC table reader with room for many entries, as pelnix-disk gives it.
#include "export/partitions.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/mem_disk.h"
#include "tests/support/gpt_image.h"

namespace {

// A chain of link-only sectors that loops ends at the walk's bound, which
// does not grow with the room given: the walk recurses once per sector.
TEST(PartitionRoom, LoopingChainEndsWithoutDeepRecursion) {
  testsupport::MemDisk disk(1000);
  std::vector<uint8_t>& img = disk.bytes();
  for (uint32_t sector : {0u, 100u}) {
    const uint64_t at = uint64_t{sector} * 512;
    img[at + 446 + 4] = 0x05;
    // The MBR's extended partition starts at 100; the chain sector links
    // to offset 0 of it: itself.
    testsupport::PutLe32(img, at + 446 + 8, sector == 0 ? 100 : 0);
    testsupport::PutLe32(img, at + 446 + 12, 500);
    img[at + 510] = 0x55;
    img[at + 511] = 0xAA;
  }
  for (size_t room : {size_t{32}, size_t{4096}, size_t{1} << 20}) {
    PartitionTable table;
    std::string why;
    EXPECT_FALSE(PARTITION_READER_ANY.read(disk.handle(), room, &table, &why));
    EXPECT_EQ(why, "The partition table has a bad format: the chain of extended partitions is too long or loops\n");
    EXPECT_LE(disk.reads, 2 + 4 * 258) << room;
    disk.reads = 0;
  }
}

}  // namespace
