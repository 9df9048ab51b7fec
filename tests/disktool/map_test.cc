// pelnix-disk map in qemu-img map's form: every range of the disk in
// order with start, length, depth, present, zero and data, and for data
// the offset in its file and the file; the text lists the data ranges in
// qemu-img map's columns.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::CowImage;
using testsupport::Disk;
using testsupport::RunResult;

class MapTest : public testsupport::DiskToolFixture {};

std::string Entry(uint64_t start, uint64_t length, unsigned depth, bool data, uint64_t offset = 0,
                  const std::string& file = "") {
  char s[512];
  if (!data) {
    std::snprintf(s, sizeof s,
                  "{\"start\":%" PRIu64 ",\"length\":%" PRIu64
                  ",\"depth\":%u,\"present\":false,\"zero\":true,\"data\":false}",
                  start, length, depth);
  } else {
    std::snprintf(s, sizeof s,
                  "{\"start\":%" PRIu64 ",\"length\":%" PRIu64
                  ",\"depth\":%u,\"present\":true,\"zero\":false,\"data\":true,\"offset\":%" PRIu64
                  ",\"file\":\"%s\"}",
                  start, length, depth, offset, file.c_str());
  }
  return s;
}

std::string Line(uint64_t start, uint64_t length, uint64_t offset, const std::string& file) {
  char s[512];
  std::snprintf(s, sizeof s, "%#-15" PRIx64 " %#-15" PRIx64 " %#-15" PRIx64 " %s\n", start, length, offset,
                file.c_str());
  return s;
}

// A child over a root: the child's grains, the root's where the child
// stores nothing, ranges stored nowhere at the depth of the last file; a
// run stored in one file is cut where its bytes there are not in order.
TEST_F(MapTest, EveryRangeWithWhereItsDataLies) {
  const std::string root = File("root.cow"), child = File("child.cow");
  CowBuilder r = CowBuilder::Root(20, 16, 64);
  r.Store(0, std::string(512, 'a')).Store(4096, std::string(512, 'b'));
  const CowImage rootImage = r.Build();
  rootImage.WriteTo(root);
  // Grains 2, 3 and 1 stored in that order: in the file, 1 comes last.
  CowBuilder c = CowBuilder::Child(root, r.capacity(), r.generation());
  c.Store(64, std::string(512, 'c')).Store(96, std::string(512, 'd')).Store(32, std::string(512, 'e'));
  const CowImage childImage = c.Build();
  childImage.WriteTo(child);
  const uint64_t g = 16384, end = uint64_t{r.capacity()} * 512;
  auto at = [](const CowImage& image, uint32_t sector) { return uint64_t{image.FileSectorOf(sector)} * 512; };
  RunResult m = Disk({"map", "--output=json", child});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.out, "[" + Entry(0, g, 1, true, at(rootImage, 0), root) + ",\n" +
                       Entry(g, g, 0, true, at(childImage, 32), child) + ",\n" +
                       Entry(2 * g, 2 * g, 0, true, at(childImage, 64), child) + ",\n" +
                       Entry(4 * g, 4096 * 512 - 4 * g, 1, false) + ",\n" +
                       Entry(4096 * 512, g, 1, true, at(rootImage, 4096), root) + ",\n" +
                       Entry(4096 * 512 + g, end - 4096 * 512 - g, 1, false) + "]\n");
  m = Disk({"map", child});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.out, "Offset          Length          Mapped to       File\n" + Line(0, g, at(rootImage, 0), root) +
                       Line(g, g, at(childImage, 32), child) + Line(2 * g, 2 * g, at(childImage, 64), child) +
                       Line(4096 * 512, g, at(rootImage, 4096), root));
  // A root disk that stores nothing: one range at depth 0.
  CowBuilder::Root(20, 16, 64).WriteTo(File("empty.cow"));
  m = Disk({"map", "--json", File("empty.cow")});
  EXPECT_EQ(m.out, "[" + Entry(0, end, 0, false) + "]\n");
  m = Disk({"map", File("empty.cow")});
  EXPECT_EQ(m.out, "Offset          Length          Mapped to       File\n");
}

}  // namespace
