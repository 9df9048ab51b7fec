// The disks pelnix-disk makes place their grain tables and grains on 4 KiB
// boundaries of the file. For each subcommand that makes one (create,
// child, copy, convert, shrink) the new file carries the mark, every table
// and grain its own tables name starts on a multiple of 8 sectors, the disk
// reads back as it should (through convert -O raw and through the files'
// tables read without the library), and check finds nothing. A copy's file
// is byte for byte the one CowBuilder places for its grains; with the
// setting off in the user's configuration it is the one placed as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "msg/msg.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::CowChainContents;
using testsupport::CowImage;
using testsupport::Disk;
using testsupport::PatternSectors;
using testsupport::ReadCowImage;
using testsupport::ReadFile;
using testsupport::RunResult;

constexpr uint32_t kSector = 512;
constexpr uint32_t kGrain = 32;
constexpr uint32_t kCylinders = 20;                       // of 16 heads and 63 sectors, as create makes them
constexpr uint32_t kCapacity = kCylinders * 16 * 63;      // two root entries' ranges
constexpr uint32_t kRange = 512 * kGrain;

// `disk` with `bytes` in place from sector `first` on.
std::string Put(std::string disk, uint32_t first, const std::string& bytes) {
  disk.replace(size_t{first} * kSector, bytes.size(), bytes);
  return disk;
}

struct Piece {
  uint32_t first;
  std::string bytes;
};

// What the source root and its child store: single sectors at odd places,
// runs across grains and across the two ranges, a grain of zeros.
const std::vector<Piece>& RootPieces() {
  static const std::vector<Piece> pieces = {{0, PatternSectors(1, 0, 3)},
                                            {1001, PatternSectors(1, 1001, 1)},
                                            {3200, std::string(kGrain * kSector, '\0')},
                                            {kRange - 10, PatternSectors(1, kRange - 10, 50)},
                                            {kCapacity - 1, PatternSectors(1, kCapacity - 1, 1)}};
  return pieces;
}
const std::vector<Piece>& ChildPieces() {
  static const std::vector<Piece> pieces = {{40, PatternSectors(2, 40, 61)}, {kRange + 600, PatternSectors(2, kRange + 600, 9)}};
  return pieces;
}

std::string Apply(std::string disk, const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) disk = Put(std::move(disk), p.first, p.bytes);
  return disk;
}

// A root disk holding `contents`' non-zero grains, taken in ascending order
// as a copy takes them.
CowBuilder HoldingNonZeroGrains(const std::string& contents) {
  CowBuilder b = CowBuilder::Root(kCylinders, 16, 63);
  const size_t grainBytes = size_t{kGrain} * kSector;
  for (size_t at = 0; at < contents.size(); at += grainBytes) {
    const std::string grain = contents.substr(at, grainBytes);
    if (grain.find_first_not_of('\0') != std::string::npos) b.Store(static_cast<uint32_t>(at / kSector), grain);
  }
  return b;
}

// Writes the pieces into the disk `name` through the library.
void WriteThrough(const std::string& name, const std::vector<Piece>& pieces) {
  DiskHandle* disk = Disk_OpenWithoutLock(name.c_str(), true);
  ASSERT_NE(disk, nullptr) << Msg_PendingText();
  for (const Piece& p : pieces) {
    ASSERT_EQ(disk->write(disk, p.first, static_cast<uint32_t>(p.bytes.size() / kSector), p.bytes.data()), 0)
        << Msg_PendingText();
  }
  disk->close(disk);
}

bool Marked(const std::string& file) {
  static const std::string mark("ALIGNED\0\x08\0\0\0", 12);
  return file.compare(2032, mark.size(), mark) == 0;
}

class AlignedDisksTest : public testsupport::DiskToolFixture {
 protected:
  void SetUp() override {
    root_ = File("root.cow");
    child_ = File("child.cow");
    CowBuilder root = CowBuilder::Root(kCylinders, 16, 63).SetGeneration(7);
    for (const Piece& p : RootPieces()) root.Store(p.first, p.bytes);
    root.WriteTo(root_);
    CowBuilder child = CowBuilder::Child(root_, kCapacity, 7);
    for (const Piece& p : ChildPieces()) child.Store(p.first, p.bytes);
    child.WriteTo(child_);
    rootDisk_ = Apply(std::string(size_t{kCapacity} * kSector, '\0'), RootPieces());
    chainDisk_ = Apply(rootDisk_, ChildPieces());
  }

  // pelnix-disk with `args` under the home directory `home`.
  static RunResult DiskAtHome(const std::string& home, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "HOME=" + home, PELNIX_DISK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProgram(argv);
  }

  std::string root_, child_, rootDisk_, chainDisk_;
};

TEST_F(AlignedDisksTest, EveryNewDiskIsPlacedOn4KiBBoundaries) {
  const std::string made = File("new.cow");
  const std::string raw = File("image.raw");
  testsupport::WriteFile(raw, chainDisk_);
  struct Case {
    const char* name;
    std::function<void()> make;  // makes `made`
    std::string disk;            // what it then reads as
    bool child;                  // `made` is a child of root.cow
  };
  const Case cases[] = {
      {"create, then written",
       [&] {
         ASSERT_EQ(Disk({"create", made, std::to_string(uint64_t{kCapacity} * kSector)}).status, 0);
         WriteThrough(made, RootPieces());
         WriteThrough(made, ChildPieces());
       },
       chainDisk_, false},
      {"child, then written",
       [&] {
         ASSERT_EQ(Disk({"child", root_, made}).status, 0);
         WriteThrough(made, ChildPieces());
       },
       chainDisk_, true},
      {"copy of a chain", [&] { ASSERT_EQ(Disk({"copy", child_, made}).status, 0); }, chainDisk_, false},
      {"convert of a raw image", [&] { ASSERT_EQ(Disk({"convert", raw, made}).status, 0); }, chainDisk_, false},
      {"convert -O cow of a chain", [&] { ASSERT_EQ(Disk({"convert", "-O", "cow", child_, made}).status, 0); },
       chainDisk_, false},
      {"shrink of a disk placed densely",
       [&] {
         testsupport::WriteFile(made, ReadFile(root_));
         ASSERT_EQ(Disk({"shrink", "-y", "-q", made}).status, 0);
       },
       rootDisk_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.make());
    const std::string file = ReadFile(made);
    EXPECT_TRUE(Marked(file));
    const CowImage image = ReadCowImage(file);
    EXPECT_FALSE(image.grains.empty());
    for (const auto& [entry, sector] : image.tables) EXPECT_EQ(sector % 8, 0u) << "table of root entry " << entry;
    for (const auto& [grain, sector] : image.grains) EXPECT_EQ(sector % 8, 0u) << "grain " << grain;
    std::vector<std::string> chain{file};
    if (c.child) chain.push_back(ReadFile(root_));
    EXPECT_TRUE(CowChainContents(chain, kCapacity) == c.disk) << "the files' own tables";
    const std::string out = File("out.raw");
    RunResult r = Disk({"convert", "-O", "raw", made, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == c.disk) << "convert -O raw";
    r = Disk({"check", made});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(::unlink(made.c_str()), 0);
    ASSERT_EQ(::unlink(out.c_str()), 0);
  }
  // The source files were only read.
  EXPECT_FALSE(Marked(ReadFile(root_)));
  EXPECT_FALSE(Marked(ReadFile(child_)));
}

// A copy takes the chain's non-zero grains in ascending order: its file is
// the one CowBuilder places so, on 8-sector boundaries, and with the
// setting off the one placed one after the other, without the mark.
TEST_F(AlignedDisksTest, ACopyIsPlacedAsTheSettingSays) {
  const std::string home = File("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/.pelnix").c_str(), 0700), 0);
  for (const char* setting : {"", "cowdisk.alignedPlacement = true\n", "cowdisk.alignedPlacement = false\n"}) {
    SCOPED_TRACE(*setting != '\0' ? setting : "no setting");
    testsupport::WriteFile(home + "/.pelnix/config", setting);
    const std::string made = File("copy.cow");
    RunResult r = DiskAtHome(home, {"copy", child_, made});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = ReadFile(made);
    const bool aligned = std::string(setting).find("false") == std::string::npos;
    CowBuilder want = HoldingNonZeroGrains(chainDisk_);
    if (aligned) want.SetPlacement(8).SetAlignMark(8);
    want.SetGeneration(ReadCowImage(file).Header().generation);
    EXPECT_TRUE(file == want.Build().bytes);
    EXPECT_EQ(Marked(file), aligned);
    ASSERT_EQ(::unlink(made.c_str()), 0);
  }
}

}  // namespace
