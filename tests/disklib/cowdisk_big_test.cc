// Disks of the largest capacity a COW file can describe: writes where byte
// and sector numbers pass 2^31 and 2^32 and at the very last sector, read
// back through the library, through a raw image and after the whole-disk
// operations; and the 32-bit fields of the file checked, never wrapped.
// The files are sparse: a disk of 2 TiB takes a few MiB here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk_convert.h"
#include "disklib/disk_front.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

// Where the test writes, in sectors: across the 2^31- and 2^32-byte marks,
// across 2^31 sectors, a grain's last sectors and the disk's last sector.
struct Spot {
  const char* what;
  uint32_t first;
  uint32_t count;
};
constexpr Spot kSpots[] = {
    {"across 2^31 bytes", (1u << 22) - 1, 2},
    {"across 2^32 bytes", (1u << 23) - 3, 6},
    {"across 2^31 sectors", (1u << 31) - 1, 2},
    {"last grain but one", COWDISK_MAX_SECTORS - 40, 8},
    {"last sector", COWDISK_MAX_SECTORS - 1, 1},
};

// The spot's sectors, tagged by the test and by the spot: the pattern's
// sector numbers wrap in 32 bits, the tag tells the spots apart anyway.
std::string Tagged(const Spot& s, int tag) {
  return PatternSectors(static_cast<uint8_t>(tag * 16 + (&s - kSpots)), s.first, s.count);
}

class CowBigTest : public CowOpsTest {
 protected:
  void SetUp() override {
    CowOpsTest::SetUp();
    g_recorder.answerWhenEmpty = 0;  // Yes to the questions of shrink and overwrite
    disk_ = File("big.cow");
  }

  // A new root disk of the largest capacity, with every spot written.
  void MakeWritten(const std::string& name, int tag) {
    DiskOpenResult r = COWDisk_Create(name.c_str(), false, true, COWDISK_MAX_SECTORS, 1, 1, nullptr, 0);
    ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Pending();
    for (const Spot& s : kSpots) ASSERT_EQ(Write(r.handle, s.first, Tagged(s, tag)), 0) << s.what << Pending();
    r.handle->close(r.handle);
  }

  // Every spot of `name` holds its tagged sectors, and the sectors beside
  // each run read as zeros where they are not another spot's.
  static void ExpectSpots(const std::string& name, int tag) {
    DiskHandle* disk = OpenUnlocked(name, false);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->capacity, COWDISK_MAX_SECTORS);
    for (const Spot& s : kSpots) {
      SCOPED_TRACE(s.what);
      std::string got(size_t{s.count} * kSector, 'x');
      ASSERT_EQ(disk->read(disk, s.first, s.count, got.data()), 0);
      EXPECT_TRUE(got == Tagged(s, tag));
      std::string before(kSector, 'x');
      ASSERT_EQ(disk->read(disk, s.first - 1, 1, before.data()), 0);
      EXPECT_EQ(before, Zeros(1));
    }
    disk->close(disk);
  }

  std::string disk_;
};

TEST_F(CowBigTest, LargestDiskKeepsWritesPast32BitBytesThroughReopenCheckAndMap) {
  MakeWritten(disk_, 1);
  ExpectSpots(disk_, 1);
  std::vector<std::string> problems;
  ASSERT_TRUE(COWDisk_Check(disk_.c_str(), &problems)) << Pending();
  EXPECT_TRUE(problems.empty()) << problems.front();

  // The map names each spot's grains: byte offsets far past 2^32.
  DiskHandle* disk = OpenUnlocked(disk_, false);
  ASSERT_NE(disk, nullptr);
  std::vector<COWDiskRun> runs;
  std::vector<std::string> files;
  ASSERT_TRUE(COWDisk_MapChain(disk, &runs, &files)) << Pending();
  disk->close(disk);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const COWDiskRun& r : runs) got.push_back({r.first, r.count});
  const uint64_t last = COWDISK_MAX_SECTORS;
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{
                     {(1u << 22) - 32, 64}, {(1u << 23) - 32, 64}, {(1u << 31) - 32, 64}, {last - 64, 64}}));
}

TEST_F(CowBigTest, RawImageOfTheLargestDiskHoldsTheSpotsAtTheirBytesAndHolesElsewhere) {
  MakeWritten(disk_, 2);
  const std::string raw = File("big.img");
  ASSERT_TRUE(Disk_ConvertToRaw(raw.c_str(), disk_.c_str())) << Pending();
  struct stat sb;
  ASSERT_EQ(::stat(raw.c_str(), &sb), 0);
  EXPECT_EQ(static_cast<uint64_t>(sb.st_size), uint64_t{COWDISK_MAX_SECTORS} * kSector);
  // Only the spots' blocks are written: the rest stays holes.
  EXPECT_LT(static_cast<uint64_t>(sb.st_blocks) * 512, uint64_t{1} << 20);
  const int fd = ::open(raw.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Spot& s : kSpots) {
    SCOPED_TRACE(s.what);
    std::string got(size_t{s.count} * kSector, 'x');
    ASSERT_EQ(::pread(fd, got.data(), got.size(), static_cast<off_t>(uint64_t{s.first} * kSector)),
              static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(got == Tagged(s, 2));
  }
  ::close(fd);
}

TEST_F(CowBigTest, ChildCommitCopyAndShrinkOfTheLargestDiskKeepTheSpots) {
  // The spots written into a child of an empty disk, then committed.
  {
    DiskOpenResult r = COWDisk_Create(disk_.c_str(), false, true, COWDISK_MAX_SECTORS, 1, 1, nullptr, 0);
    ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Pending();
    r.handle->close(r.handle);
  }
  const std::string child = File("child.cow");
  ASSERT_TRUE(Disk_CreateChild(child.c_str(), disk_.c_str(), 0)) << Pending();
  {
    DiskHandle* c = OpenUnlocked(child, true);
    ASSERT_NE(c, nullptr);
    for (const Spot& s : kSpots) ASSERT_EQ(Write(c, s.first, Tagged(s, 3)), 0) << s.what << Pending();
    c->close(c);
  }
  ExpectSpots(child, 3);
  bool resumed = false;
  ASSERT_TRUE(COWDisk_Commit(child.c_str(), &resumed)) << Pending();
  ExpectSpots(disk_, 3);

  const std::string copy = File("copy.cow");
  DiskCreateParams params{DISK_TYPE_COW, 0};
  ASSERT_TRUE(Disk_Copy(copy.c_str(), disk_.c_str(), &params)) << Pending();
  ExpectSpots(copy, 3);

  ASSERT_TRUE(COWDisk_Shrink(copy.c_str())) << Pending();
  ExpectSpots(copy, 3);

  // A child of the disk rebased onto an empty one takes the spots over.
  const std::string empty = File("empty.cow");
  {
    DiskOpenResult r = COWDisk_Create(empty.c_str(), false, true, COWDISK_MAX_SECTORS, 1, 1, nullptr, 0);
    ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Pending();
    r.handle->close(r.handle);
  }
  const std::string moved = File("moved.cow");
  ASSERT_TRUE(Disk_CreateChild(moved.c_str(), disk_.c_str(), 0)) << Pending();
  ASSERT_TRUE(COWDisk_Rebase(moved.c_str(), empty.c_str(), false)) << Pending();
  ExpectSpots(moved, 3);
}

// Bytes that went through pread and pwrite while a counter was in place.
uint64_t g_bytesRead = 0, g_bytesWritten = 0;
ssize_t CountingPread(int fd, void* buf, size_t count, off_t offset) {
  const ssize_t n = ::pread(fd, buf, count, offset);
  if (n > 0) g_bytesRead += static_cast<uint64_t>(n);
  return n;
}
ssize_t CountingPwrite(int fd, const void* buf, size_t count, off_t offset) {
  const ssize_t n = ::pwrite(fd, buf, count, offset);
  if (n > 0) g_bytesWritten += static_cast<uint64_t>(n);
  return n;
}

// A sparse raw image of 1 TiB with three pieces of data (past 2^32 bytes,
// in the middle, at the end) becomes a COW disk by reading the pieces only,
// and a raw image again by writing them only: the cost follows the data.
TEST_F(CowBigTest, ConversionsOfASparseImageMoveOnlyItsData) {
  constexpr uint64_t kImage = uint64_t{1} << 40;
  const uint64_t at[] = {(uint64_t{1} << 32) - 4096, uint64_t{1} << 39, kImage - 3 * 512};
  const std::string piece = PatternSectors(7, 0, 3);
  const std::string raw = File("sparse.img");
  {
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kImage)), 0);
    for (uint64_t a : at) {
      ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(a)), static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
  }
  g_bytesRead = g_bytesWritten = 0;
  DiskConvertSize size{};
  {
    testsupport::SyscallOverride reads(g_sys.pread, CountingPread);
    ASSERT_TRUE(Disk_ConvertRawToCow(disk_.c_str(), raw.c_str(), &size)) << Pending();
  }
  // Each piece is read as the 1 MiB chunks it touches, at most two.
  EXPECT_LE(g_bytesRead, uint64_t{6} << 20);
  ASSERT_EQ(::unlink(raw.c_str()), 0);
  // Its root directory (256 KiB), and a table and a grain or two a piece.
  struct stat cow;
  ASSERT_EQ(::stat(disk_.c_str(), &cow), 0);
  EXPECT_LT(cow.st_size, 1 << 20);

  const std::string back = File("back.img");
  g_bytesRead = g_bytesWritten = 0;
  {
    testsupport::SyscallOverride writes(g_sys.pwrite, CountingPwrite);
    ASSERT_TRUE(Disk_ConvertToRaw(back.c_str(), disk_.c_str())) << Pending();
  }
  // The pieces' 4 KiB blocks, nothing else.
  EXPECT_LE(g_bytesWritten, uint64_t{6} * 4096);
  struct stat sb;
  ASSERT_EQ(::stat(back.c_str(), &sb), 0);
  EXPECT_EQ(static_cast<uint64_t>(sb.st_size), size.capacity * kSector);
  const int fd = ::open(back.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (uint64_t a : at) {
    std::string got(piece.size(), 'x');
    ASSERT_EQ(::pread(fd, got.data(), got.size(), static_cast<off_t>(a)), static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(got == piece) << "at byte " << a;
  }
  ::close(fd);
}

// A file whose next free sector is close to 2^32 takes no grain that would
// lie past it: the write is refused with the reason, nothing wraps.
TEST_F(CowBigTest, FileAtTheEndOfItsSectorNumbersRefusesToGrow) {
  {
    DiskOpenResult r = COWDisk_Create(disk_.c_str(), false, true, 2048, 16, 64, nullptr, 0);
    ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Pending();
    r.handle->close(r.handle);
  }
  const off_t length = static_cast<off_t>((uint64_t{UINT32_MAX} - 8) * kSector);
  ASSERT_EQ(::truncate(disk_.c_str(), length), 0);
  DiskHandle* disk = OpenUnlocked(disk_, true);
  ASSERT_NE(disk, nullptr);
  EXPECT_NE(Write(disk, 100, PatternSectors(4, 100, 1)), 0);
  EXPECT_NE(Pending().find("Cannot write to " + disk_ + ": the file cannot grow by 36 more sectors.\n"),
            std::string::npos)
      << Pending();
  disk->close(disk);
  struct stat sb;
  ASSERT_EQ(::stat(disk_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, length);
}

// Sizes in the open's messages are byte counts past 2^31, printed whole.
TEST_F(CowBigTest, OpenNamesByteCountsPast32BitsWhole) {
  CowBuilder::Root(2048, 16, 64).WriteTo(disk_);
  // The header claims 2^23 + 1 sectors: 4294967808 bytes.
  const uint32_t claimed = htole32((1u << 23) + 1);
  const int fd = ::open(disk_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &claimed, sizeof claimed, offsetof(COWDiskHeader, nextFreeSector)), 4);
  ::close(fd);
  EXPECT_EQ(Disk_OpenWithoutLock(disk_.c_str(), false), nullptr);
  EXPECT_NE(Pending().find("Size in header does not match file size (4294967808 != 2560)\n"), std::string::npos)
      << Pending();
}

}  // namespace
