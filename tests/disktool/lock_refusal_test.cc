// pelnix-disk's refusals of a disk it cannot lock, as the program says
// them: one line naming the holder and what to do, -U to read without a
// lock, a folder where no lock file can be made, and a lock file left by an
// earlier process of the same id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/disklib/cow_ops_test_util.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::Disk;
using testsupport::Exists;
using testsupport::FileSize;
using testsupport::LocalLine;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::WriteLockFile;

// Directory permissions bind only a user without the privilege to override
// them: as root, the program runs as nobody.
RunResult DiskAsNobody(const std::vector<std::string>& args) {
  if (geteuid() != 0) return Disk(args);
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                PELNIX_DISK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

class LockRefusalTest : public testsupport::DiskToolFixture {
 protected:
  void SetUp() override {
    disk_ = File("d.cow");
    CowBuilder root = CowBuilder::Root(64, 16, 63);
    root.Store(0, testsupport::PatternSectors(1, 0, 32));
    root.WriteTo(disk_);
    base_ = RealPath(disk_);
  }
  std::string Said(const std::string& text) const { return "pelnix-disk: " + disk_ + ": " + disk_ + text + "\n"; }
  std::string disk_, base_;
};

const char kReadAnyway[] = ", or read it anyway with -U (its data may change meanwhile)";

TEST_F(LockRefusalTest, RefusalNamesTheHolderAndWhatToDo) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // %P stands for the holder's process id
  };
  auto run = [&](const std::vector<Case>& cases, const std::string& pid) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string want = c.err;
      for (size_t at; (at = want.find("%P")) != std::string::npos;) want.replace(at, 2, pid);
      RunResult r = Disk(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, want);
      EXPECT_EQ(r.out, "");
    }
  };
  {
    cowops::LockHolder writer(disk_, true);
    ASSERT_TRUE(writer.held());
    run({{"live local writer, read use", {"map", disk_}, Said(" is locked for writing by process %P on this host; "
                                                               "wait until it ends" + std::string(kReadAnyway))},
         {"live local writer, partitions", {"partitions", disk_},
          Said(" is locked for writing by process %P on this host; wait until it ends" + std::string(kReadAnyway))},
         // -U is no way out for a writer.
         {"live local writer, write use", {"shrink", "-y", disk_},
          Said(" is locked for writing by process %P on this host; wait until it ends")}},
        std::to_string(writer.pid()));
  }
  {
    cowops::LockHolder reader(disk_, false);
    ASSERT_TRUE(reader.held());
    run({{"live local reader, write use", {"shrink", "-y", disk_},
          Said(" is in use for reading by process %P on this host; wait until it ends")}},
        std::to_string(reader.pid()));
  }
  // A holder on another host is never judged gone here: the line says how
  // to clear its lock when that host has lost it.
  WriteLockFile(disk_ + ".WRITELOCK", "      4242 otherhost\n");
  run({{"writer on another host", {"map", disk_},
        Said(" is locked for writing by process 4242 on host otherhost; wait until it ends" + std::string(kReadAnyway) +
             "; if process 4242 no longer runs on otherhost, remove " + base_ + ".WRITELOCK")},
       {"writer on another host, write use", {"shrink", "-y", disk_},
        Said(" is locked for writing by process 4242 on host otherhost; wait until it ends; if process 4242 no "
             "longer runs on otherhost, remove " +
             base_ + ".WRITELOCK")}},
      "");
  EXPECT_EQ(ReadFile(disk_ + ".WRITELOCK"), "      4242 otherhost\n");
}

TEST_F(LockRefusalTest, ForceShareReadsUnderAWriterWithoutTouchingItsLock) {
  cowops::LockHolder writer(disk_, true);
  ASSERT_TRUE(writer.held());
  const std::string lock = ReadFile(disk_ + ".WRITELOCK");
  const std::string warning = "pelnix-disk: " + disk_ + ": warning: read without a lock (-U): its data may change "
                              "underneath\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"map", "-U", disk_}, {"map", "--force-share", disk_}, {"partitions", "-U", disk_},
           {"info", "-U", disk_}, {"check", "-U", disk_}, {"convert", "-U", disk_, File("out.raw")}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = Disk(args);
    // partitions says the disk has no table (status 1), after the warning.
    EXPECT_EQ(r.status, args[0] == "partitions" ? 1 : 0) << r.err;
    EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("locked"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(disk_ + ".WRITELOCK"), lock);
    EXPECT_FALSE(Exists(disk_ + ".READLOCK"));
  }
  EXPECT_EQ(FileSize(File("out.raw")), 64 * 16 * 63 * 512);
}

TEST_F(LockRefusalTest, FolderWithoutRoomForALockFile) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string ro = File("ro"), pub = File("ro/pub.cow"), out = File("out");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  ASSERT_EQ(rename(disk_.c_str(), pub.c_str()), 0);
  ASSERT_EQ(chmod(pub.c_str(), 0644), 0);
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  const std::string cannot =
      pub + " cannot be locked: no lock file can be made in " + RealPath(ro) + " (Permission denied); ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"map", pub}, 1, "pelnix-disk: " + pub + ": " + cannot + "read it without a lock with -U\n"},
      {{"serve", "-r", "--socket", out + "/s", pub}, 1,
       "pelnix-disk: " + pub + ": " + cannot + "read it without a lock with -U\n"},
      {{"convert", pub, out + "/p.raw"}, 1, "pelnix-disk: " + pub + ": " + cannot + "read it without a lock with -U\n"},
      // child takes no -U: the child would need its parent's lock each time.
      {{"child", pub, out + "/kid.cow"}, 1, "pelnix-disk: " + pub + ": " + cannot + "copy it into a folder you can write\n"},
      {{"map", "-U", pub}, 0, "pelnix-disk: " + pub + ": warning: read without a lock (-U): its data may change "
                              "underneath\n"},
      {{"info", pub}, 0, ""},
      {{"check", pub}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = DiskAsNobody(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(Entries(ro), std::vector<std::string>{"pub.cow"});
  EXPECT_TRUE(Entries(out).empty());
}

// A lock file that names the process itself, which did not make it: an
// earlier process of the same id left it (ids repeat, across boots above
// all), so it is stale.
TEST_F(LockRefusalTest, LockNamingTheProcessItselfIsStale) {
  RunResult r = RunProgram({"/bin/sh", "-c", "printf '%10d\\n' $$ > \"$1.WRITELOCK\"; exec \"$0\" shrink -y \"$1\"",
                            PELNIX_DISK_BIN, disk_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(disk_ + ".WRITELOCK"));
}

}  // namespace
