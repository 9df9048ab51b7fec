// pelnix-disk check's exit statuses, as qemu-img check's (0 clean, 2 a
// problem, 3 only space that no table points at), and -r cutting that
// space off: only in a file without problems, never while the disk is in
// use, and leaving what the disk reads as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/disklib/cow_ops_test_util.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::CowImage;
using testsupport::Disk;
using testsupport::FileSize;
using testsupport::ReadFile;
using testsupport::RunResult;

class CheckRepairTest : public testsupport::DiskToolFixture {
 protected:
  // A root disk of two grains at its start, and the file's length.
  CowImage Image() const {
    return CowBuilder::Root(20, 16, 64).Store(0, std::string(512, 'a')).Store(40, std::string(512, 'b')).Build();
  }
};

TEST_F(CheckRepairTest, StatusesAndWhatRepairCuts) {
  const CowImage image = Image();
  const uint64_t needed = image.bytes.size();
  struct Case {
    const char* what;
    std::string bytes;
    int status;          // check
    int repairedStatus;  // check -r leaks, then check
    uint64_t length;     // of the file after -r leaks
    int allStatus;       // check -r all, then check
    uint64_t allLength;
  };
  CowImage bad = image;
  bad.Put32(bad.GrainEntryOffset(0), 0x00ffffff);  // a grain past the end of the file
  const Case cases[] = {
      {"clean", image.bytes, 0, 0, needed, 0, needed},
      {"sectors past the last grain", image.bytes + std::string(3 * 512, 'x'), 3, 0, needed, 0, needed},
      {"one byte past it", image.bytes + "x", 0, 0, needed + 1, 0, needed + 1},
      {"an entry past the end and sectors past the last grain: -r leaks cuts nothing, -r all clears the entry "
       "and cuts",
       bad.bytes + std::string(512, 'x'), 2, 2, needed + 512, 0, needed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f = File("d.cow");
    testsupport::WriteFile(f, c.bytes);
    RunResult r = Disk({"check", f});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 3) {
      EXPECT_EQ(r.out, f + ": 1536 bytes from byte " + std::to_string(needed) +
                           " on that no table points at: wasted space, no harm to data (check -r leaks cuts them "
                           "off)\n" + f + ": no problems found\n");
      EXPECT_EQ(testsupport::Json(Disk({"check", "--json", f}).out, "(d['clean'], d['leaked-bytes'])"),
                "(True, 1536)");
    }
    for (const std::string mode : {"leaks", "all"}) {
      SCOPED_TRACE(mode);
      testsupport::WriteFile(f, c.bytes);
      r = Disk({"check", "-r", mode, f});
      const int want = mode == "all" ? c.allStatus : c.repairedStatus;
      EXPECT_EQ(r.status, want) << r.out << r.err;
      EXPECT_EQ(static_cast<uint64_t>(FileSize(f)), mode == "all" ? c.allLength : c.length);
      EXPECT_EQ(Disk({"check", f}).status, want);
      if (c.status == 2 && mode == "all") {
        EXPECT_EQ(r.out.rfind(f + ": repaired: cleared 1 entry that placed a table or grain past the end of the "
                                  "file; what they placed reads as stored nowhere in it\n",
                              0),
                  0u)
            << r.out;
        // Sector 0 reads as stored nowhere: zeros; sector 40 as before.
        testsupport::WriteFile(File("want.raw"), std::string(40 * 512, '\0') + std::string(512, 'b') +
                                                     std::string((20 * 16 * 64 - 41) * 512, '\0'));
        EXPECT_EQ(Disk({"compare", f, File("want.raw")}).out, "Images are identical.\n");
        continue;
      }
      if (c.status == 3) {
        EXPECT_EQ(r.out, f + ": repaired: cut off the 1536 bytes from byte " + std::to_string(needed) +
                             " on that no table pointed at\n" + f + ": no problems found\n");
        EXPECT_TRUE(ReadFile(f) == image.bytes);
      }
      if (c.repairedStatus == 2) {
        EXPECT_TRUE(ReadFile(f) == c.bytes);
      }
    }
  }
}

// A reservation, once the file is closed, is never used: an open allocates
// behind the file's end. Cut off, the disk reads and writes as before.
TEST_F(CheckRepairTest, ReservationOfAClosedFileIsCutAndTheDiskStillWrites) {
  const std::string f = File("r.cow"), raw = File("r.raw");
  ASSERT_EQ(Disk({"create", "-q", "--reserve", "1M", f, "10M"}).status, 0);
  const off_t reserved = FileSize(f);
  EXPECT_EQ(Disk({"check", f}).status, 3);
  RunResult r = Disk({"check", "-r", "leaks", f});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(FileSize(f), reserved - 1000000);
  // Written by a commit of a child into it, it reads what the child read.
  const RunResult info = Disk({"info", "--json", f});
  const uint32_t capacity = static_cast<uint32_t>(std::stoul(testsupport::Json(info.out, "d['virtual-size'] // 512")));
  const uint32_t generation = static_cast<uint32_t>(std::stoul(testsupport::Json(info.out, "d['generation']")));
  const std::string child = File("c.cow");
  CowBuilder::Child(f, capacity, generation).Store(136, std::string(512, 'h')).WriteTo(child);
  ASSERT_EQ(Disk({"commit", "-q", child}).status, 0);
  std::string bytes(uint64_t{capacity} * 512, '\0');
  bytes.replace(136 * 512, 512, std::string(512, 'h'));
  testsupport::WriteFile(raw, bytes);
  EXPECT_EQ(Disk({"check", f}).status, 0);
  r = Disk({"compare", f, raw});
  EXPECT_EQ(r.out, "Images are identical.\n") << r.err;
}

// A disk in use is not cut: the writer lock is refused, the file stays.
TEST_F(CheckRepairTest, DiskInUseIsNotRepaired) {
  const std::string f = File("d.cow");
  const std::string bytes = Image().bytes + std::string(1024, 'x');
  testsupport::WriteFile(f, bytes);
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    cowops::LockHolder holder(f, writer);
    ASSERT_TRUE(holder.held());
    RunResult r = Disk({"check", "-r", "leaks", f});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(" by process " + std::to_string(holder.pid())), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(f) == bytes);
  }
}

}  // namespace
