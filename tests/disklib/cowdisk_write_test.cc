// Writing COW disks: where new tables and grains land, the zero skip of root
// disks, copy-on-write from the parent, the generation of the first write
// after an open, chains, and requests that must be refused.
#include <fcntl.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_state.h"
#include "tests/disklib/cow_write_test_util.h"

namespace {

using cowtest::g_io;
using testsupport::g_recorder;
using cowtest::RecordingDisk;
using Call = RecordingDisk::Call;
using cowwrite::GenerationOf;
using cowwrite::kSector;
using cowwrite::Overlay;
using cowwrite::SameBytes;
using cowwrite::WithoutGeneration;
using testsupport::CowBuilder;
using testsupport::CowImage;
using testsupport::PatternSectors;
using testsupport::ReadFile;

constexpr uint32_t kSmall = 2048;      // 4 * 16 * 32 sectors: one root entry at G = 32
constexpr uint32_t kRange = 512 * 32;  // sectors of one root entry at G = 32

std::string Zeros(uint32_t sectors) { return std::string(size_t{sectors} * kSector, '\0'); }

class CowWriteTest : public cowwrite::CowWriteTestBase {
 protected:
  // Writes `image` and opens it writable: a read and then a write of
  // `sector` are refused as damaged, and the file stays as it was.
  void ExpectRefusedAsDamaged(const CowImage& image, uint32_t sector) {
    const std::string name = File("d.cow");
    image.WriteTo(name);
    DiskHandle* disk = MustOpen(name, true);
    ASSERT_NE(disk, nullptr);
    int rc = 0;
    Read(disk, sector, 1, &rc);
    EXPECT_NE(rc, 0);
    EXPECT_NE(Pending().find("is damaged"), std::string::npos) << Pending();
    Msg_Reset();
    EXPECT_NE(Write(disk, sector, PatternSectors(2, sector, 1)), 0);
    EXPECT_NE(Pending().find("is damaged"), std::string::npos) << Pending();
    Msg_Reset();
    disk->close(disk);
    EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(name)), WithoutGeneration(image.bytes)));
  }

  // Opens `image` writable as a child of `parent` (a recording disk).
  DiskHandle* OpenChild(const CowImage& image, RecordingDisk& parent) {
    return cowtest::OpenChildImage(image, File("c.cow"), parent, true);
  }
};

TEST_F(CowWriteTest, OneSectorIntoAFreshRootTakesATableAndAGrainAtTheEnd) {
  const std::string name = File("d.cow");
  CowBuilder fresh = CowBuilder::Root(2048, 16, 64);  // 1 GiB: 128 root entries, one directory sector
  fresh.WriteTo(name);
  ASSERT_EQ(ReadFile(name).size(), 5 * kSector);
  DiskHandle* disk = MustOpen(name, true);
  ASSERT_NE(disk, nullptr);
  const std::string data = PatternSectors(3, 1000, 1);
  ASSERT_EQ(Write(disk, 1000, data), 0);
  EXPECT_TRUE(SameBytes(Read(disk, 960, 64), Zeros(32) + Overlay(Zeros(32), 8, data)));
  disk->close(disk);

  const std::string file = ReadFile(name);
  ASSERT_EQ(file.size(), 41 * kSector);  // the table at sector 5, the grain of sector 1000 at 9
  CowImage want = fresh.Store(1000, data).Build();
  EXPECT_EQ(want.tables.at(0), 5u);
  EXPECT_EQ(want.grains.at(1000 / 32), 9u);
  EXPECT_TRUE(SameBytes(WithoutGeneration(file), WithoutGeneration(want.bytes)));
}

// On a root disk a sector of zeros where nothing is stored is skipped; only
// the sector at which a step starts is tested, so zeros after data in a
// grain being stored are written with it.
TEST_F(CowWriteTest, ZerosWhereARootStoresNothingAreSkipped) {
  const std::string data = PatternSectors(5, 0, 8);
  struct Case {
    const char* what;
    uint32_t first;
    std::string bytes;
    uint32_t storeAt;  // what the disk then stores beyond the base: bytes at storeAt
    std::string store;
  } cases[] = {
      {"one zero sector", 5, Zeros(1), 0, ""},
      {"zeros over unstored grains", 64, Zeros(128), 0, ""},
      {"zeros into a stored grain", 40, Zeros(2), 40, Zeros(2)},
      {"zeros first, then data", 0, Zeros(2) + data, 2, data},
      {"a grain of zeros, then zeros and data", 64, Zeros(35) + data, 99, data},
      {"data, then zeros to the end of the grain", 120, data + Zeros(3), 120, data},
  };
  const CowBuilder base = CowBuilder::Root(4, 16, 32).Store(32, PatternSectors(1, 32, 32));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = File("d.cow");
    base.WriteTo(name);
    const std::string before = ReadDisk(name);
    DiskHandle* disk = MustOpen(name, true);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(Write(disk, c.first, c.bytes), 0);
    disk->close(disk);
    CowBuilder want = base;
    if (!c.store.empty()) want.Store(c.storeAt, c.store);
    EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(name)), WithoutGeneration(want.Build().bytes)));
    EXPECT_TRUE(SameBytes(ReadDisk(name), Overlay(before, c.first, c.bytes)));
  }
}

// The first write into a grain of a child fills it with the parent's
// contents; a write that covers a whole grain needs none of them. Zeros are
// stored like any other data.
TEST_F(CowWriteTest, ChildCopiesTheParentsGrainBeforeItsFirstChange) {
  struct Case {
    const char* what;
    uint32_t capacity;
    uint32_t first;
    uint32_t count;
    bool zeros;
    std::vector<Call> parentReads;
    uint32_t grows;  // sectors the file grows by
  } cases[] = {
      {"one sector", kSmall, 70, 1, false, {{64, 32}}, 32},
      {"a whole grain", kSmall, 128, 32, false, {}, 32},
      {"part of a grain, then a whole one", kSmall, 120, 40, false, {{96, 32}}, 64},
      {"parts of two grains", kSmall, 150, 20, false, {{128, 32}, {160, 32}}, 64},
      {"into the stored grain", kSmall, 40, 1, false, {}, 0},
      {"one sector of zeros", kSmall, 70, 1, true, {{64, 32}}, 32},
      {"the last grain, which ends at the capacity", 1000, 999, 1, false, {{992, 8}}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDisk parent("parent", c.capacity, 1, 1);
    CowImage image = CowBuilder::Child("parent", c.capacity, 1).Store(32, PatternSectors(2, 32, 32)).Build();
    DiskHandle* disk = OpenChild(image, parent);
    ASSERT_NE(disk, nullptr);
    const std::string before = Read(disk, 0, c.capacity);
    parent.calls.clear();
    const std::string data = c.zeros ? Zeros(c.count) : PatternSectors(3, c.first, c.count);
    ASSERT_EQ(Write(disk, c.first, data), 0);
    EXPECT_EQ(parent.calls, c.parentReads);
    // Every sector of the grains touched now comes from the child.
    parent.calls.clear();
    const uint32_t from = c.first / 32 * 32, to = std::min(c.capacity, (c.first + c.count + 31) / 32 * 32);
    const std::string want = Overlay(before, c.first, data);
    EXPECT_TRUE(
        SameBytes(Read(disk, from, to - from), want.substr(size_t{from} * kSector, size_t{to - from} * kSector)));
    EXPECT_TRUE(parent.calls.empty());
    disk->close(disk);
    EXPECT_EQ(ReadFile(File("c.cow")).size(), image.bytes.size() + size_t{c.grows} * kSector);
  }
}

// A parent that cannot be read fails the write; nothing is entered in the
// tables, and the next write goes on from there.
TEST_F(CowWriteTest, FailedParentReadFailsTheWriteAndLeavesTheFileUsable) {
  RecordingDisk parent("parent", kSmall, 1, 1);
  DiskHandle* disk = OpenChild(CowBuilder::Child("parent", kSmall, 1).Build(), parent);
  ASSERT_NE(disk, nullptr);
  parent.answer = -1;
  EXPECT_NE(Write(disk, 70, PatternSectors(3, 70, 1)), 0);
  parent.answer = 0;
  EXPECT_TRUE(SameBytes(Read(disk, 64, 32), PatternSectors(1, 64, 32)));
  ASSERT_EQ(Write(disk, 70, PatternSectors(3, 70, 1)), 0);
  const std::string want = PatternSectors(1, 64, 6) + PatternSectors(3, 70, 1) + PatternSectors(1, 71, 25);
  EXPECT_TRUE(SameBytes(Read(disk, 64, 32), want));
  disk->close(disk);
  DiskOpenResult again = COWDiskOpen(File("c.cow").c_str(), false, parent.handle());
  ASSERT_EQ(again.kind, DiskOpenResult::Kind::Opened) << Pending();
  EXPECT_TRUE(g_recorder.posts.empty());
  EXPECT_TRUE(SameBytes(Read(again.handle, 64, 32), want));
  again.handle->close(again.handle);
}

TEST_F(CowWriteTest, MapSectorAllocatingStoresTheGrainWithItsOldContents) {
  RecordingDisk parent("parent", kSmall, 1, 1);
  DiskHandle* disk = OpenChild(CowBuilder::Child("parent", kSmall, 1).Build(), parent);
  ASSERT_NE(disk, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t fileSector = 0, run = 0;
    ASSERT_TRUE(COWDiskMapSector(disk, 70, true, &fileSector, &run)) << Pending();
    EXPECT_EQ(fileSector, 9u + 6);  // table at 5, grain at 9
    EXPECT_EQ(run, 26u);
  }
  EXPECT_EQ(parent.calls, (std::vector<Call>{{64, 32}}));
  parent.calls.clear();
  EXPECT_TRUE(SameBytes(Read(disk, 64, 32), PatternSectors(1, 64, 32)));
  EXPECT_TRUE(parent.calls.empty());
  disk->close(disk);
  EXPECT_EQ(ReadFile(File("c.cow")).size(), (5 + 36) * kSector);
}

// The first write call after each writable open, even of no sectors, gives
// the file a new generation; children made before no longer open.
TEST_F(CowWriteTest, GenerationChangesOncePerWritableOpen) {
  const std::string root = File("root.cow"), child = File("child.cow");
  CowBuilder::Root(4, 16, 32).SetGeneration(7).WriteTo(root);
  CowBuilder::Child(root, kSmall, 7).WriteTo(child);

  DiskHandle* disk = MustOpen(root, true);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(GenerationOf(ReadFile(root)), 7u);
  ASSERT_EQ(Write(disk, 0, ""), 0);
  const uint32_t first = GenerationOf(ReadFile(root));
  EXPECT_NE(first, 7u);
  EXPECT_EQ(disk->generation, first);
  ASSERT_EQ(Write(disk, 3, PatternSectors(1, 3, 2)), 0);
  EXPECT_EQ(GenerationOf(ReadFile(root)), first);
  disk->close(disk);

  EXPECT_EQ(Disk_Open(child.c_str(), false, false), nullptr);
  EXPECT_NE(Pending().find("Disk version mismatch between '" + root + "' and '" + child + "' \n"), std::string::npos)
      << Pending();
  Msg_Reset();

  disk = MustOpen(root, true);  // opened and closed without a write
  ASSERT_NE(disk, nullptr);
  disk->close(disk);
  EXPECT_EQ(GenerationOf(ReadFile(root)), first);

  disk = MustOpen(root, true);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(Write(disk, 3, PatternSectors(2, 3, 1)), 0);
  EXPECT_NE(GenerationOf(ReadFile(root)), first);
  disk->close(disk);
}

TEST_F(CowWriteTest, GenerationChangedBehindTheHandleDrawsAWarning) {
  const std::string name = File("d.cow");
  CowBuilder::Root(4, 16, 32).SetGeneration(1).WriteTo(name);
  DiskHandle* disk = MustOpen(name, true);
  ASSERT_NE(disk, nullptr);
  {
    int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    uint32_t other = 77;
    ASSERT_EQ(::pwrite(fd, &other, 4, cowwrite::kGenerationOffset), 4);
    ::close(fd);
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(Write(disk, 0, PatternSectors(1, 0, 1)), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Generation mismatch 77!=1\n");
  const uint32_t now = GenerationOf(ReadFile(name));
  EXPECT_NE(now, 77u);
  EXPECT_EQ(disk->generation, now);
  EXPECT_TRUE(SameBytes(Read(disk, 0, 1), PatternSectors(1, 0, 1)));
  disk->close(disk);
}

// A generation that cannot be read or written is only warned about: no
// question, and the data still go out.
TEST_F(CowWriteTest, FailedGenerationUpdateWarnsAndTheWriteGoesOn) {
  for (bool failRead : {true, false}) {
    SCOPED_TRACE(failRead ? "read fails" : "write fails");
    const std::string name = File("d.cow");
    CowBuilder::Root(4, 16, 32).SetGeneration(5).WriteTo(name);
    DiskHandle* disk = MustOpen(name, true);
    ASSERT_NE(disk, nullptr);
    g_recorder.questions.clear();
    if (failRead) {
      g_io.failPreads = 1;
    } else {
      cowwrite::g_writes = {.calls = 0, .at = 1, .fault = cowwrite::Fault::kError};
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(Write(disk, 0, PatternSectors(1, 0, 3)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Failure to update generation \n");
    EXPECT_TRUE(g_recorder.questions.empty());
    EXPECT_EQ(disk->generation, 5u);
    EXPECT_TRUE(SameBytes(Read(disk, 0, 3), PatternSectors(1, 0, 3)));
    // The update is not tried again.
    testing::internal::CaptureStderr();
    ASSERT_EQ(Write(disk, 9, PatternSectors(1, 9, 1)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    disk->close(disk);
    EXPECT_EQ(GenerationOf(ReadFile(name)), 5u);
  }
}

// Writes into the top of a three-file chain land in the top file only and
// read back through the chain, also after a new open.
TEST_F(CowWriteTest, ChainOfThreeWritesOnlyTheTopFile) {
  const std::string root = File("root.cow"), mid = File("mid.cow"), top = File("top.cow");
  CowBuilder::Root(34, 16, 64).SetGeneration(1).Store(0, PatternSectors(1, 0, 128)).WriteTo(root);
  CowBuilder::Child(root, 34816, 1).SetGeneration(2).Store(64, PatternSectors(2, 64, 128)).WriteTo(mid);
  CowBuilder::Child(mid, 34816, 2).Store(128, PatternSectors(3, 128, 32)).WriteTo(top);
  const std::string rootBytes = ReadFile(root), midBytes = ReadFile(mid);

  std::string want = ReadDisk(top);
  DiskHandle* disk = MustOpen(top, true);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->parent->write, nullptr);
  struct {
    uint32_t first;
    std::string bytes;
  } writes[] = {
      {10, PatternSectors(4, 10, 100)},                   // root's grains and the middle file's
      {140, Zeros(40)},                                   // the top file's grain and the middle's
      {kRange - 20, PatternSectors(5, kRange - 20, 60)},  // across two root entries
      {34816 - 3, PatternSectors(6, 34816 - 3, 3)},       // the end of the disk
  };
  for (const auto& w : writes) {
    ASSERT_EQ(Write(disk, w.first, w.bytes), 0);
    want = Overlay(want, w.first, w.bytes);
  }
  EXPECT_TRUE(SameBytes(Read(disk, 0, disk->capacity), want));
  disk->close(disk);
  EXPECT_TRUE(SameBytes(ReadDisk(top), want));
  EXPECT_TRUE(SameBytes(ReadFile(root), rootBytes));
  EXPECT_TRUE(SameBytes(ReadFile(mid), midBytes));
}

TEST_F(CowWriteTest, RequestsBeyondTheDiskAreRefusedWithoutTouchingTheFile) {
  const std::string name = File("d.cow");
  CowBuilder::Root(4, 16, 32).SetGeneration(3).WriteTo(name);
  const std::string before = ReadFile(name);
  DiskHandle* disk = MustOpen(name, true);
  ASSERT_NE(disk, nullptr);
  const std::string two = PatternSectors(1, 0, 2);
  struct {
    uint32_t first;
    uint32_t count;
  } refused[] = {{kSmall, 1}, {kSmall - 1, 2}, {kSmall + 1, 0}, {0xFFFFFFFFu, 2}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.first);
    EXPECT_NE(disk->write(disk, r.first, r.count, two.data()), 0);
    EXPECT_NE(Pending().find("Cannot write"), std::string::npos) << Pending();
    Msg_Reset();
    EXPECT_TRUE(SameBytes(ReadFile(name), before));
  }
  // The generation update is still due at the first write served.
  ASSERT_EQ(disk->write(disk, kSmall - 1, 1, two.data()), 0);
  EXPECT_NE(GenerationOf(ReadFile(name)), 3u);
  disk->close(disk);
}

// A damaged table refuses the read and the write with a message; nothing
// is written through it.
TEST_F(CowWriteTest, DamagedTablesRefuseTheWrite) {
  CowImage good = CowBuilder::Root(4, 16, 32).Store(40, PatternSectors(1, 40, 1)).Build();
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"grain entry past the end of the file", good.GrainEntryOffset(40), 100000},
      {"grain entry in the header", good.GrainEntryOffset(40), 1},
      {"root entry on the root directory", good.RootEntryOffset(0), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CowImage image = good;
    image.Put32(c.at, c.value);
    ExpectRefusedAsDamaged(image, 40);
  }
}

// An entry that points at the file's end stays damaged after the file grew
// there: the grain this handle stores at the old end is its own, and the
// damaged entry never becomes a second way to the same file sectors.
TEST_F(CowWriteTest, AnEntryPastTheEndStaysDamagedWhenTheFileGrowsThere) {
  CowImage image = CowBuilder::Root(4, 16, 32).Store(0, PatternSectors(1, 0, 32)).Store(32, Zeros(32)).Build();
  const uint32_t end = static_cast<uint32_t>(image.bytes.size() / kSector);
  image.Put32(image.GrainEntryOffset(32), end);  // grain 1: at the end of the file
  const std::string name = File("d.cow");
  image.WriteTo(name);
  DiskHandle* disk = MustOpen(name, true);
  ASSERT_NE(disk, nullptr);
  int rc = 0;
  Read(disk, 32, 1, &rc);
  EXPECT_NE(rc, 0);
  Msg_Reset();

  // Grain 2 lands at the old end of the file.
  ASSERT_EQ(Write(disk, 64, PatternSectors(2, 64, 32)), 0) << Pending();
  EXPECT_EQ(ReadFile(name).size(), size_t{end + 32} * kSector);
  Read(disk, 32, 1, &rc);
  EXPECT_NE(rc, 0) << "the damaged entry reads grain 2";
  EXPECT_EQ(Pending(), "Disk " + name + " is damaged: the grain of sector 32 is said to lie at sector " +
                           std::to_string(end) + ", outside the file's grains.\n");
  Msg_Reset();
  EXPECT_NE(Write(disk, 32, PatternSectors(3, 32, 1)), 0) << "written through the damaged entry";
  EXPECT_NE(Pending().find("is damaged"), std::string::npos);
  Msg_Reset();
  EXPECT_TRUE(Read(disk, 64, 32, &rc) == PatternSectors(2, 64, 32));
  EXPECT_EQ(rc, 0);
  disk->close(disk);
}

// Entries that point into the file's own tables: a grain on a grain table,
// and two root entries sharing one table. Reads and writes through them
// are refused, and the file stays as it was.
TEST_F(CowWriteTest, EntriesIntoTheFilesTablesAreRefused) {
  // 2 root entries at G = 32: sectors 0 and 16384 fall in different ones.
  CowImage good =
      CowBuilder::Root(20, 16, 64).Store(0, PatternSectors(1, 0, 32)).Store(kRange, PatternSectors(1, kRange, 32)).Build();
  const uint32_t table0 = good.tables.at(0), table1 = good.tables.at(1);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    uint32_t sector;  // read and written through the damaged entry
  } cases[] = {
      {"grain on its own grain table", good.GrainEntryOffset(kRange), table1, kRange},
      {"grain on another grain table", good.GrainEntryOffset(kRange), table0 + 1, kRange},
      {"root entry on another entry's table", good.RootEntryOffset(1), table0, kRange},
      {"root entry overlapping another table", good.RootEntryOffset(0), table1 + 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CowImage image = good;
    image.Put32(c.at, c.value);
    ExpectRefusedAsDamaged(image, c.sector);
  }
}

TEST(CowWriteZeroTest, IsZeroSectorLooksAtEveryByte) {
  std::string sector(kSector, '\0');
  EXPECT_TRUE(COWDiskIsZeroSector(sector.data()));
  for (size_t at : {size_t{0}, size_t{7}, size_t{256}, kSector - 1}) {
    sector[at] = 1;
    EXPECT_FALSE(COWDiskIsZeroSector(sector.data())) << at;
    sector[at] = 0;
  }
}

// Random writes over several root entries, zeros among them: the file must
// be byte for byte what storing each grain in the order of its first
// non-skipped write gives (tables and grains at the end of the file, each
// table before its first grain), and read as the writes say.
class CowWriteModelTest : public CowWriteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CowWriteModelTest, FileMatchesGrainByGrainPlacement) {
  const bool child = GetParam();
  const uint32_t capacity = 34 * 16 * 64;  // three root entries, the last one partial
  const std::string root = File("root.cow"), name = child ? File("child.cow") : root;
  CowBuilder rootBuilder = CowBuilder::Root(34, 16, 64).Store(kRange + 64, PatternSectors(1, kRange + 64, 100));
  rootBuilder.WriteTo(root);
  CowBuilder want = child ? CowBuilder::Child(root, capacity, 1).Store(96, PatternSectors(2, 96, 32)) : rootBuilder;
  want.WriteTo(name);
  std::set<uint32_t> stored = child ? std::set<uint32_t>{3} : std::set<uint32_t>{};
  if (!child) {
    for (uint32_t g = (kRange + 64) / 32; g <= (kRange + 163) / 32; ++g) stored.insert(g);
  }

  std::string disk = ReadDisk(name);
  DiskHandle* handle = MustOpen(name, true);
  ASSERT_NE(handle, nullptr);
  std::mt19937 rng(child ? 2 : 1);
  for (int i = 0; i < 60; ++i) {
    const uint32_t count = 1 + rng() % 600;
    const uint32_t first = rng() % 2 == 0 ? kRange - 300 + rng() % 600 : rng() % (capacity - count);
    std::string bytes = PatternSectors(static_cast<uint8_t>(10 + i), first, count);
    // Runs of zero sectors here and there, a whole grain's worth at times.
    for (uint32_t z = 0; z < 3; ++z) {
      uint32_t at = rng() % count, n = std::min<uint32_t>(count - at, 1 + rng() % 40);
      bytes.replace(size_t{at} * kSector, size_t{n} * kSector, Zeros(n));
    }
    ASSERT_EQ(Write(handle, first, bytes), 0) << Pending();
    for (uint32_t s = first; s < first + count;) {
      const uint32_t g = s / 32, shareEnd = std::min(first + count, (g + 1) * 32);
      const std::string share = bytes.substr(size_t{s - first} * kSector, size_t{shareEnd - s} * kSector);
      if (!stored.count(g) && (child || share != Zeros(shareEnd - s))) {
        stored.insert(g);
        want.Store(g * 32, Zeros(32));  // takes its place; contents below
      }
      s = shareEnd;
    }
    disk = Overlay(std::move(disk), first, bytes);
  }
  handle->close(handle);
  for (uint32_t g : stored) want.Store(g * 32, disk.substr(size_t{g} * 32 * kSector, 32 * kSector));
  EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(name)), WithoutGeneration(want.Build().bytes)));
  EXPECT_TRUE(SameBytes(ReadDisk(name), disk));
}

INSTANTIATE_TEST_SUITE_P(RootAndChild, CowWriteModelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Child" : "Root"; });

}  // namespace
