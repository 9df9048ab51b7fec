// Reading COW disks: where each sector comes from, the calls a child makes
// to its parent, damaged tables, requests beyond the disk, and the retry
// question after failed reads.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_state.h"
#include "msg/console.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/test_support.h"

namespace {

using cowtest::CowTest;
using cowtest::g_io;
using testsupport::g_recorder;
using cowtest::RecordingDisk;
using Call = RecordingDisk::Call;
using testsupport::CowBuilder;
using testsupport::CowImage;
using testsupport::PatternSectors;
using testsupport::TempDir;

// At G = 32 this makes 64 grains. The tests that need no second root entry share it, so the sector
// numbers they use stay below 2048.
constexpr uint32_t kSmall = 2048;  // 4 * 16 * 32 sectors: one root entry at G = 32

class CowReadTest : public CowTest {
 protected:
  TempDir dir_;
  std::string File(const std::string& n) const { return dir_.File(n); }

  // Opens `image` as a child of `parent` (a recording disk named "parent").
  DiskHandle* OpenChild(const CowImage& image, RecordingDisk& parent) {
    // The path is fixed, so a test that checks a message naming the child builds it again with
    // File("c.cow"). A second child opened in the same test would land on the same file.
    return cowtest::OpenChildImage(image, File("c.cow"), parent, false);
  }
};

TEST_F(CowReadTest, ZeroSectorsDoNothing) {
  RecordingDisk parent("parent", kSmall, 1, 1);
  // Grain 0 is stored, so a read of sector 5 with a count above zero would have to go to the file.
  // That makes the unchanged read count below meaningful.
  DiskHandle* disk = OpenChild(CowBuilder::Child("parent", kSmall, 1).Store(0, "x").Build(), parent);
  ASSERT_NE(disk, nullptr);
  int before = g_io.preads;
  // Starts at a value other than the expected 0, so the check shows that the read really reported
  // success.
  int rc = -1;
  EXPECT_EQ(Read(disk, 5, 0, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_io.preads, before);
  EXPECT_TRUE(parent.calls.empty());
  disk->close(disk);
}

TEST_F(CowReadTest, FreshRootReadsZerosWithoutTouchingTheFile) {
  std::string name = File("d.cow");
  CowBuilder::Root(2080, 16, 63).WriteTo(name);
  DiskHandle* disk = MustOpen(name);
  ASSERT_NE(disk, nullptr);
  // Taken after the open, so only reads made by the requests below count.
  int before = g_io.preads;
  const std::string zeros(256 * 512, '\0');
  EXPECT_EQ(Read(disk, 0, 256), zeros);
  // 100 sectors fall under the first root entry, which covers 512 grains of 32 sectors (16384),
  // and 156 under the second.
  EXPECT_EQ(Read(disk, 16384 - 100, 256), zeros);  // across two root entries
  EXPECT_EQ(Read(disk, disk->capacity - 256, 256), zeros);
  EXPECT_EQ(g_io.preads, before);
  disk->close(disk);
}

TEST_F(CowReadTest, EmptyChildPassesTheWholeRequestToItsParent) {
  RecordingDisk parent("parent", 100000, 1, 1);
  DiskHandle* disk = OpenChild(CowBuilder::Child("parent", 100000, 1).Build(), parent);
  ASSERT_NE(disk, nullptr);
  // Sectors 100 to 50099 lie under four root entries of 16384 sectors each, yet the parent must
  // see a single call: a run of unstored sectors is not split where a root entry ends.
  EXPECT_EQ(Read(disk, 100, 50000), PatternSectors(1, 100, 50000));
  EXPECT_EQ(parent.calls, (std::vector<Call>{{100, 50000}}));
  disk->close(disk);
}

TEST_F(CowReadTest, StoredGrainBetweenUnstoredRuns) {
  RecordingDisk parent("parent", kSmall, 1, 1);
  CowImage image = CowBuilder::Child("parent", kSmall, 1).Store(64, PatternSectors(2, 64, 32)).Build();
  DiskHandle* disk = OpenChild(image, parent);
  ASSERT_NE(disk, nullptr);
  // Sectors 10 to 199: 54 up to the stored grain at 64, the 32 of that grain, then 104 from sector
  // 96 on. The different pattern tags (1 for the parent, 2 for the child) show which disk supplied
  // each part.
  EXPECT_EQ(Read(disk, 10, 190),
            PatternSectors(1, 10, 54) + PatternSectors(2, 64, 32) + PatternSectors(1, 96, 104));
  EXPECT_EQ(parent.calls, (std::vector<Call>{{10, 54}, {96, 104}}));
  disk->close(disk);
}

TEST_F(CowReadTest, GrainStoredInChildSuppliesAllItsSectors) {
  RecordingDisk parent("parent", kSmall, 1, 1);
  // One byte at sector 70 makes the child hold the whole grain of sectors 64 to 95. The other 31
  // sectors must then read as zeros from the child, not as the parent's pattern.
  DiskHandle* disk = OpenChild(CowBuilder::Child("parent", kSmall, 1).Store(70, "x").Build(), parent);
  ASSERT_NE(disk, nullptr);
  std::string expected(32 * 512, '\0');
  expected[6 * 512] = 'x';
  EXPECT_EQ(Read(disk, 64, 32), expected);
  EXPECT_TRUE(parent.calls.empty());
  disk->close(disk);
}

TEST_F(CowReadTest, ParentFailurePassesUp) {
  RecordingDisk parent("parent", kSmall, 1, 1);
  parent.answer = -1;
  DiskHandle* disk = OpenChild(CowBuilder::Child("parent", kSmall, 1).Build(), parent);
  ASSERT_NE(disk, nullptr);
  int rc = 0;
  Read(disk, 0, 8, &rc);
  // Any value but 0 counts as failure; the test does not demand the parent's own -1.
  EXPECT_NE(rc, 0);
  disk->close(disk);
}

// Random layouts over several root entries, read in random ranges: the
// bytes and the parent calls must be what a sector-by-sector scan gives,
// one parent read per maximal run of unstored sectors.
class CowReadModelTest : public CowReadTest, public ::testing::WithParamInterface<uint32_t> {};

// The expected bytes and parent calls are worked out one sector at a time from the set of stored
// grains, without using the disk code's tables, and then compared with what the real read returns
// and asks of the parent.
TEST_P(CowReadModelTest, MatchesSectorBySectorModel) {
  const uint32_t g = GetParam();
  const uint32_t capacity = 2 * 512 * g * 3 + 123;  // six root entries, the last one partial
  // Seeded with the grain size, so a failing range comes up again on the next run and each grain
  // size gets its own layout.
  std::mt19937 rng(g);
  CowBuilder child = CowBuilder::Child("parent", capacity, 1, g);
  std::set<uint32_t> stored;
  // Rounded up, so the cut-off last grain can be stored too: at g = 4 the capacity is 12411
  // sectors, which gives 3103 grains.
  const uint32_t grains = (capacity + g - 1) / g;
  for (uint32_t grain = 0; grain < grains; ++grain) {
    uint32_t range = grain / 512;
    // Ranges 1 and 4 stay without a table; elsewhere a third of the grains.
    if (range != 1 && range != 4 && rng() % 3 == 0) stored.insert(grain);
  }
  // Stored half in disk order, half shuffled: grains next to each other on
  // the disk lie sometimes next to each other in the file, sometimes not.
  std::vector<uint32_t> order(stored.begin(), stored.end());
  std::shuffle(order.begin() + order.size() / 2, order.end(), rng);
  for (uint32_t grain : order) child.Store(grain * g, PatternSectors(2, grain * g, g));
  RecordingDisk parent("parent", capacity, 1, 1);
  DiskHandle* disk = OpenChild(child.Build(), parent);
  ASSERT_NE(disk, nullptr);

  for (int i = 0; i < 200; ++i) {
    uint32_t first = rng() % capacity;
    // Every 25th request may reach to the end of the disk; the others take at most 3 * g + 7
    // sectors, 19 at g = 4, enough to cross several grains. As first is below capacity, the
    // modulus is at least 1 and no request passes the end.
    uint32_t count = 1 + rng() % std::min<uint32_t>(capacity - first, i % 25 == 0 ? capacity : 3 * g + 7);
    std::string expected;
    std::vector<Call> calls;
    for (uint32_t s = first; s < first + count; ++s) {
      bool inChild = stored.count(s / g) != 0;
      expected += PatternSectors(inChild ? 2 : 1, s, 1);
      if (inChild) continue;
      // An unstored sector that directly follows the last expected call lengthens it; otherwise a
      // new call starts. With g = 4 and only grain 3 stored, reading sectors 10 to 17 gives {10,
      // 2} and {16, 2}.
      if (!calls.empty() && calls.back().first + calls.back().count == s) {
        ++calls.back().count;
      } else {
        calls.push_back({s, 1});
      }
    }
    // The parent keeps adding to its list, so the calls of the previous request must go first.
    parent.calls.clear();
    SCOPED_TRACE(testing::Message() << "read " << first << "+" << count);
    ASSERT_EQ(Read(disk, first, count), expected);
    ASSERT_EQ(parent.calls, calls);
  }
  disk->close(disk);
}

INSTANTIATE_TEST_SUITE_P(GrainSizes, CowReadModelTest, ::testing::Values(1u, 4u, 32u));

TEST_F(CowReadTest, ThreeFileChainReadsEachGrainFromTheTopmostFileHoldingIt) {
  const uint32_t capacity = 40000;  // three root entries at G = 32
  std::string root = File("root.cow"), mid = File("mid.cow"), top = File("top.cow");
  CowBuilder r = CowBuilder::Root(40000, 1, 1).SetGeneration(11);
  // Each child is built with the generation set in its parent, 11 for the root and 12 for the
  // middle file; the two numbers of a pair have to be changed together.
  CowBuilder m = CowBuilder::Child(root, capacity, 11).SetGeneration(12);
  CowBuilder t = CowBuilder::Child(mid, capacity, 12);
  std::mt19937 rng(7);
  std::vector<int> holder((capacity + 31) / 32, 0);  // 0 none, else the tag of the topmost file
  CowBuilder* files[] = {&r, &m, &t};
  for (uint32_t grain = 0; grain < holder.size(); ++grain) {
    // Goes from the root upwards, so a later file overwrites the holder and the topmost one wins.
    // Each file takes a grain with a chance of one in four, so a grain may be in none, one or
    // several files.
    for (int f = 0; f < 3; ++f) {
      if (rng() % 4 != 0) continue;
      files[f]->Store(grain * 32, PatternSectors(uint8_t(f + 1), grain * 32, 32));
      holder[grain] = f + 1;
    }
  }
  r.WriteTo(root);
  m.WriteTo(mid);
  t.WriteTo(top);
  // Only the top file is named here; the two below it are reached through the parent names stored
  // in the children.
  DiskHandle* disk = MustOpen(top);
  ASSERT_NE(disk, nullptr);
  std::string expected;
  for (uint32_t s = 0; s < capacity; ++s) {
    int tag = holder[s / 32];
    expected += tag == 0 ? std::string(512, '\0') : PatternSectors(uint8_t(tag), s, 1);
  }
  EXPECT_EQ(Read(disk, 0, capacity), expected);
  // A read inside one grain, one from the last sector of a grain into the next, one across the
  // root entry boundary at 16384, and the last ten sectors of the disk.
  for (uint32_t first : {0u, 31u, 16380u, 39990u}) {
    EXPECT_EQ(Read(disk, first, 10), expected.substr(size_t{first} * 512, 10 * 512)) << first;
  }
  disk->close(disk);
}

TEST_F(CowReadTest, RequestsBeyondTheDiskAreRefusedWithoutIo) {
  RecordingDisk parent("parent", kSmall, 1, 1);
  DiskHandle* disk = OpenChild(CowBuilder::Child("parent", kSmall, 1).Build(), parent);
  ASSERT_NE(disk, nullptr);
  std::string name = File("c.cow");
  int before = g_io.preads;
  // One request runs over the end, one starts right at it, and in the last the sum of first and
  // count wraps to 1 in 32 bits, so a check on that sum alone would let it through.
  struct {
    uint32_t first, count;
  } cases[] = {{kSmall - 1, 2}, {kSmall, 1}, {0xFFFFFFFF, 2}};
  for (auto c : cases) {
    int rc = 0;
    std::vector<char> buf(size_t{c.count} * 512);
    rc = disk->read(disk, c.first, c.count, buf.data());
    EXPECT_NE(rc, 0);
    EXPECT_EQ(Pending(), "Cannot read " + std::to_string(c.count) + " sectors at sector " +
                             std::to_string(c.first) + " of " + name + ": the disk has 2048 sectors.\n");
    // Drops the pending text, so the next case compares its own message only.
    Msg_Reset();
  }
  EXPECT_EQ(g_io.preads, before);
  EXPECT_TRUE(parent.calls.empty());
  disk->close(disk);
}

// The root disk of these cases: directory at 4, table at 5 to 8, the grain
// of sectors 0 to 31 at 9 to 40; the file ends at sector 41.
TEST_F(CowReadTest, DamagedTablesFailTheReadWithoutReadingThroughThem) {
  struct Damage {
    bool rootEntry;  // else the grain-table entry of sector 0
    uint32_t value;
  };
  // Each group has values ahead of the tables or on the directory, one that starts inside the file
  // but runs past its end (a table of 4 sectors at 38, a grain of 32 at 10), the end itself, and
  // one whose end wraps around in 32 bits.
  const Damage cases[] = {{true, 2},  {true, 4},  {true, 38},  {true, 41},  {true, 0xFFFFFFFE},
                          {false, 1}, {false, 4}, {false, 10}, {false, 41}, {false, 0xFFFFFFF0}};
  std::string name = File("d.cow");
  for (const Damage& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.rootEntry ? "root entry " : "grain entry ") << c.value);
    CowImage image = CowBuilder::Root(4, 16, 32).Store(0, std::string(512, 'r')).Build();
    // The damage values above rest on this layout, so the test stops here if the builder places
    // the grain elsewhere.
    ASSERT_EQ(image.FileSectorOf(0), 9u);
    image.Put32(c.rootEntry ? image.RootEntryOffset(0) : image.GrainEntryOffset(0), c.value);
    image.WriteTo(name);
    // The open must succeed in spite of the bad entry: the damage is reported by the read that
    // first needs the entry.
    DiskHandle* disk = MustOpen(name);
    ASSERT_NE(disk, nullptr);
    int before = g_io.preads, rc = 0;
    Read(disk, 0, 4, &rc);
    EXPECT_NE(rc, 0);
    std::string where = std::to_string(c.value);
    EXPECT_EQ(Pending(),
              c.rootEntry
                  ? "Disk " + name + " is damaged: its root directory places a grain table at sector " +
                        where + ", outside the file's tables.\n"
                  : "Disk " + name + " is damaged: the grain of sector 0 is said to lie at sector " + where +
                        ", outside the file's grains.\n");
    // Only the intact grain table may have been read.
    EXPECT_EQ(g_io.preads - before, c.rootEntry ? 0 : 1);
    Msg_Reset();
    disk->close(disk);
  }
}

TEST_F(CowReadTest, MapSectorLookup) {
  std::string name = File("d.cow");
  CowBuilder::Root(4, 16, 32).Store(0, "r").WriteTo(name);
  DiskHandle* disk = MustOpen(name);
  ASSERT_NE(disk, nullptr);
  uint32_t fileSector = 99, run = 99;
  EXPECT_TRUE(COWDiskMapSector(disk, 5, false, &fileSector, &run));
  // The grain starts at file sector 9, so sector 5 lies at 14, and 32 - 5 = 27 sectors are left in
  // the grain.
  EXPECT_EQ(fileSector, 9u + 5);
  EXPECT_EQ(run, 27u);
  // Past the capacity but inside the root directory's range: mapped.
  EXPECT_TRUE(COWDiskMapSector(disk, 16383, false, &fileSector, &run));
  // File sector 0 with a run of 0 is the answer for a sector that no grain stores.
  EXPECT_EQ(fileSector, 0u);
  EXPECT_EQ(run, 0u);
  EXPECT_FALSE(COWDiskMapSector(disk, 16384, false, &fileSector, &run));
  EXPECT_EQ(Pending(), "Sector 16384 of " + name + " lies beyond the range of its root directory.\n");
  disk->close(disk);
}

// As the front end gets it: without the text's last newline.
std::string RetryText(const std::string& name, const std::string& error) {
  return "Operation on file " + name + " failed (read: " + error +
         ").  The host filesystem may be full.\n\nIf this is the case, then you may be able to create some "
         "space "
         "on the host file system by deleting some files.  Then press the retry button to continue.";
}

TEST_F(CowReadTest, RetryRepeatsFailedReads) {
  std::string name = File("d.cow");
  CowBuilder::Root(4, 16, 32).Store(0, PatternSectors(1, 0, 32)).WriteTo(name);
  DiskHandle* disk = MustOpen(name);
  ASSERT_NE(disk, nullptr);

  // The grain table's read fails first, then (cached) the grain's: once
  // with an error, once short.
  for (bool shortRead : {false, true}) {
    // Only the next read fails, so the retry goes through. A short read must bring up the same
    // question and error text as a failed one.
    g_io.failPreads = 1;
    g_io.shortReads = shortRead;
    g_recorder.questionAnswers = {0};
    g_recorder.questions.clear();
    int before = g_io.preads;
    EXPECT_EQ(Read(disk, 3, 2), PatternSectors(1, 3, 2));
    EXPECT_EQ(g_recorder.QuestionTexts(),
              std::vector<std::string>{RetryText(name, "Input/output error")});
    // First pass: the failed table read, its repeat, and the grain. Second pass: the table is
    // cached, so only the short grain read and its repeat.
    EXPECT_EQ(g_io.preads - before, shortRead ? 2 : 3);
  }
  disk->close(disk);
}

// The exit checks can match only what the dying process writes to standard error, so the warning
// has to be sent there.
void PostToStderr(MsgSeverity, const char*, const char* text) { std::fprintf(stderr, "%s\n", text); }

TEST_F(CowReadTest, AbortWarnsAndEndsTheProcess) {
  std::string name = File("d.cow");
  CowBuilder::Root(4, 16, 32).Store(0, "r").WriteTo(name);
  DiskHandle* disk = MustOpen(name);
  ASSERT_NE(disk, nullptr);
  // Each exit check runs its statement in a child process, so failures used up and callbacks set
  // there leave this process as it was, and the second check still finds all 1000.
  g_io.failPreads = 1000;
  EXPECT_EXIT(
      {
        MsgCallbacks cb = testsupport::MsgRecorder::Callbacks();  // answers Abort
        cb.post = PostToStderr;
        Msg_SetCallbacks(&cb);
        Read(disk, 0, 1);
      },
      testing::ExitedWithCode(255),
      "^File " + name + " may be corrupted\\.\nPanic: Exiting because of failed disk operation\\.\n$");
  // At the end of standard input the console answers Abort.
  const MsgCallbacks console = {Console_Post, Console_GetFileName, Console_Question, Console_Progress,
                                Console_Hint};
  // The console writes its question between the warning and the panic line, so the pattern allows
  // any text there, while the first check demands exactly the two lines.
  EXPECT_EXIT(
      {
        Msg_SetCallbacks(&console);
        if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
        Read(disk, 0, 1);
      },
      testing::ExitedWithCode(255),
      "File " + name + " may be corrupted\\.(.|\n)*Panic: Exiting because of failed disk operation\\.\n$");
  g_io.failPreads = 0;
  disk->close(disk);
}

}  // namespace
