// pelnix-disk rebase end to end: a child checked sector by sector against
// what it read before, after a safe rebase onto a different parent and
// after -u onto a parent that was moved; its own children stay valid; the
// refusals; and the header rewrite killed at every write, which leaves a
// child that reads as before through its old parent or its new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "msg/msg.h"
#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::RunProgram;
using testsupport::RunResult;

constexpr uint32_t kCylinders = 8;  // 8064 sectors

// pelnix-disk with `args` and -q.
RunResult QuietDisk(std::vector<std::string> args) {
  args.push_back("-q");
  return testsupport::Disk(args);
}

// Every sector the disk `name` reads, opened through the library without
// taking a lock; empty when it does not open.
std::string Contents(const std::string& name) {
  DiskHandle* disk = Disk_OpenWithoutLock(name.c_str(), false);
  if (disk == nullptr) return "";
  std::string out(size_t{disk->capacity} * 512, '\0');
  EXPECT_EQ(disk->read(disk, 0, disk->capacity, out.data()), 0);
  disk->close(disk);
  return out;
}

// The first sector at which two contents differ, or -1.
long FirstDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return 0;
  for (size_t s = 0; s * 512 < a.size(); ++s) {
    if (std::memcmp(a.data() + s * 512, b.data() + s * 512, 512) != 0) return static_cast<long>(s);
  }
  return -1;
}

class RebaseTest : public testsupport::DiskToolFixture {
 protected:
  // A root with data in several grains, and `name` holding the same with
  // some grains changed, one grain cleared and one grain added.
  void MakeParents(const std::string& oldName, const std::string& newName) {
    CowBuilder a = CowBuilder::Root(kCylinders, 16, 63);
    a.Store(0, std::string(512 * 100, 'a'));
    a.Store(4000, std::string(512 * 64, 'b'));
    a.Store(7000, std::string(512, 'c'));
    a.SetGeneration(11);
    a.WriteTo(File(oldName));
    CowBuilder b = CowBuilder::Root(kCylinders, 16, 63);
    b.Store(0, std::string(512 * 100, 'a'));
    b.Store(40, std::string(512 * 3, 'X'));  // differs inside a grain the child stores
    b.Store(70, std::string(512, 'Y'));      // differs where the child stores nothing
    b.Store(4000, std::string(512 * 64, '\0'));
    b.Store(6000, std::string(512 * 10, 'd'));
    b.SetGeneration(22);
    b.WriteTo(File(newName));
  }
  void MakeChild(const std::string& parent, uint32_t generation) {
    CowBuilder c = CowBuilder::Child(File(parent), kCylinders * 16 * 63, generation);
    c.Store(32, std::string(512 * 16, 'k'));
    c.Store(5000, std::string(512, 'm'));
    c.SetGeneration(33);
    c.WriteTo(File("child.cow"));
  }
};

TEST_F(RebaseTest, SafeRebaseOntoADifferentParentKeepsWhatTheChildReads) {
  MakeParents("old.cow", "new.cow");
  MakeChild("old.cow", 11);
  // A grandchild made of the child must stay valid: the child keeps its
  // generation.
  CowBuilder g = CowBuilder::Child(File("child.cow"), kCylinders * 16 * 63, 33);
  g.Store(8000, std::string(512, 'g'));
  g.WriteTo(File("grand.cow"));
  const std::string before = Contents(File("child.cow"));
  const std::string grandBefore = Contents(File("grand.cow"));
  ASSERT_FALSE(before.empty());

  RunResult r = QuietDisk({"rebase", "-b", File("new.cow"), File("child.cow")});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult info = testsupport::Disk({"info", "--json", File("child.cow")});
  EXPECT_NE(info.out.find("\"backing-filename\":\"" + File("new.cow") + "\",\"parent-generation\":22"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("\"generation\":33"), std::string::npos) << info.out;
  EXPECT_EQ(FirstDifference(Contents(File("child.cow")), before), -1);
  EXPECT_EQ(FirstDifference(Contents(File("grand.cow")), grandBefore), -1);
  // Only the grains that differ were stored besides the child's own (1
  // and 156): 2 (sector 70), 125 and 126 (cleared), 187 (new data) and 218
  // (data gone): seven grains of 16 KiB.
  RunResult map = testsupport::Disk({"map", "--json", File("child.cow")});
  uint64_t own = 0;
  for (size_t at = 0; (at = map.out.find("\"depth\":0", at)) != std::string::npos; ++at) {
    const size_t len = map.out.rfind("\"length\":", at);
    own += std::stoull(map.out.substr(len + 9));
  }
  EXPECT_EQ(own, 7u * 16384) << map.out;

  // Rebasing back onto the old parent reads the same still.
  r = QuietDisk({"rebase", "-b", File("old.cow"), File("child.cow")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FirstDifference(Contents(File("child.cow")), before), -1);
}

TEST_F(RebaseTest, UnsafeRebaseAfterTheParentMoved) {
  MakeParents("old.cow", "new.cow");
  MakeChild("old.cow", 11);
  const std::string before = Contents(File("child.cow"));
  ASSERT_EQ(::rename(File("old.cow").c_str(), File("moved.cow").c_str()), 0);
  EXPECT_EQ(Contents(File("child.cow")), "");  // its parent is gone
  // The safe mode needs the old parent.
  RunResult r = QuietDisk({"rebase", "-b", File("moved.cow"), File("child.cow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failure opening parent disk " + File("old.cow")), std::string::npos) << r.err;
  r = QuietDisk({"rebase", "-u", "-b", File("moved.cow"), File("child.cow")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FirstDifference(Contents(File("child.cow")), before), -1);
  // A relative name is recorded as given.
  const std::string cwd = dir_.path();
  std::vector<std::string> argv{"/bin/sh", "-c",
                                "cd '" + cwd + "' && '" PELNIX_DISK_BIN "' rebase -q -u -b moved.cow child.cow"};
  ASSERT_EQ(RunProgram(argv).status, 0);
  // (It opens from that folder only, as any relative parent name.)
  const std::string header = testsupport::ReadFile(File("child.cow")).substr(32, 1024);
  EXPECT_EQ(header, "moved.cow" + std::string(1024 - 9, '\0'));
}

TEST_F(RebaseTest, Refusals) {
  MakeParents("old.cow", "new.cow");
  MakeChild("old.cow", 11);
  CowBuilder small = CowBuilder::Root(kCylinders - 1, 16, 63);
  small.WriteTo(File("small.cow"));
  CowBuilder grand = CowBuilder::Child(File("child.cow"), kCylinders * 16 * 63, 33);
  grand.WriteTo(File("grand.cow"));
  const std::string childBytes = testsupport::ReadFile(File("child.cow"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {"onto itself", {"rebase", "-b", File("child.cow"), File("child.cow")}, "is a file of that disk's own chain"},
      {"onto its own child", {"rebase", "-u", "-b", File("grand.cow"), File("child.cow")},
       "is a file of that disk's own chain"},
      {"a different capacity", {"rebase", "-b", File("small.cow"), File("child.cow")},
       "the child has 8064 sectors, the new parent 7056"},
      {"a root disk", {"rebase", "-b", File("new.cow"), File("old.cow")}, "it is a root disk"},
      {"a missing parent", {"rebase", "-u", "-b", File("none.cow"), File("child.cow")}, "none.cow"},
      {"not a disk", {"rebase", "-b", File("new.cow"), File("nothing")}, "it is not a COW disk"},
  };
  testsupport::WriteFile(File("nothing"), "text");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = QuietDisk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::ReadFile(File("child.cow")) == childBytes);
  }
  // Usage: -b is required.
  EXPECT_EQ(QuietDisk({"rebase", File("child.cow")}).status, 2);

  // A new parent in use for writing: this process holds its writer lock.
  DiskHandle* writer = Disk_Open(File("new.cow").c_str(), true, true);
  ASSERT_NE(writer, nullptr);
  for (const char* mode : {"-b", "-ub"}) {
    RunResult r = QuietDisk({"rebase", mode, File("new.cow"), File("child.cow")});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
  }
  writer->close(writer);
  EXPECT_TRUE(testsupport::ReadFile(File("child.cow")) == childBytes);
}

// A commit of the child cut off (killed at its third write): the parent
// holds part of the child's data. Neither rebase takes the child away from
// it until the commit is finished, and check says what is left to do.
TEST_F(RebaseTest, ChildOfACutOffCommitIsRefusedUntilTheCommitIsFinished) {
  MakeParents("old.cow", "new.cow");
  MakeChild("old.cow", 11);
  std::vector<std::string> argv{"/usr/bin/env", "PELNIX_TEST_STOP_AT_WRITE=3", PELNIX_DISK_TESTSTOP_BIN, "commit",
                                "-q", File("child.cow")};
  const pid_t pid = mappertest::Start(argv, File("out"), File("err"));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << testsupport::ReadFile(File("err"));
  kill(pid, SIGKILL);
  kill(pid, SIGCONT);
  waitpid(pid, &status, 0);
  ASSERT_EQ(std::system(("rm -f '" + dir_.path() + "'/*LOCK").c_str()), 0);
  const std::string childBytes = testsupport::ReadFile(File("child.cow"));
  for (const char* mode : {"-ub", "-b"}) {
    SCOPED_TRACE(mode);
    RunResult r = QuietDisk({"rebase", mode, File("new.cow"), File("child.cow")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a commit of it into " + File("old.cow") + " was cut off"), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::ReadFile(File("child.cow")) == childBytes);
  }
  RunResult check = testsupport::Disk({"check", File("child.cow")});
  EXPECT_EQ(check.status, 2);
  EXPECT_NE(check.out.find("a commit into " + File("old.cow") + " was cut off"), std::string::npos) << check.out;
  // Finished, the commit leaves a committed child: no rebase brings it back.
  ASSERT_EQ(QuietDisk({"commit", File("child.cow")}).status, 0);
  RunResult r = QuietDisk({"rebase", "-ub", File("new.cow"), File("child.cow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it was committed into " + File("old.cow")), std::string::npos) << r.err;
}

// The new parent replaced under its name (as a shrink, copy or convert
// does) after the rebase opened it and before it locked it: the child
// records the parent that is there, and opens.
struct Replacement {
  std::string name, by;
  bool armed = false, done = false;
};
Replacement g_replacement;

TEST_F(RebaseTest, NewParentReplacedBetweenItsOpenAndItsLock) {
  for (const bool unsafe : {false, true}) {
    SCOPED_TRACE(unsafe ? "-u" : "safe");
    MakeParents("old.cow", "new.cow");
    MakeChild("old.cow", 11);
    // The same disk under another generation, as a new file.
    CowBuilder b = CowBuilder::Root(kCylinders, 16, 63);
    b.Store(0, std::string(512 * 100, 'a'));
    b.SetGeneration(44);
    b.WriteTo(File("replacement.cow"));
    g_replacement = {File("new.cow"), File("replacement.cow")};
    // Opening the new parent arms the replacement; the next lock step
    // (which asks about the file system first) sets it off.
    testsupport::SyscallOverride open(g_sys.open, [](const char* path, int flags, mode_t mode) {
      if (g_replacement.name == path) g_replacement.armed = true;
      return ::open(path, flags, mode);
    });
    testsupport::SyscallOverride statfs(g_sys.statfs, [](const char* path, struct statfs* sb) {
      if (g_replacement.armed && !g_replacement.done) {
        g_replacement.done = ::rename(g_replacement.by.c_str(), g_replacement.name.c_str()) == 0;
      }
      return ::statfs(path, sb);
    });
    const bool ok = COWDisk_Rebase(File("child.cow").c_str(), File("new.cow").c_str(), unsafe);
    EXPECT_TRUE(ok) << Msg_PendingText();
    Msg_Reset();
    EXPECT_TRUE(g_replacement.done);
    EXPECT_NE(Contents(File("child.cow")), "") << Msg_PendingText();
    Msg_Reset();
    for (const char* f : {"old.cow", "new.cow", "child.cow"}) ::unlink(File(f).c_str());
  }
}

// The rebase stopped at each of its writes by SIGKILL: the child then reads
// as before, through the parent its header names, whichever that is.
TEST_F(RebaseTest, KilledAtAnyWriteTheChildReadsAsBefore) {
  for (const bool unsafe : {false, true}) {
    bool finished = false;
    for (int stopAt = 1; !finished && stopAt < 200; ++stopAt) {
      SCOPED_TRACE((unsafe ? "-u, write " : "safe, write ") + std::to_string(stopAt));
      MakeParents("old.cow", "new.cow");
      MakeChild("old.cow", 11);
      // For -u the new parent is a copy of the old one.
      if (unsafe) {
        ASSERT_EQ(std::system(("cp '" + File("old.cow") + "' '" + File("new.cow") + "'").c_str()), 0);
      }
      const std::string before = Contents(File("child.cow"));
      std::vector<std::string> argv{"/usr/bin/env", "PELNIX_TEST_STOP_AT_WRITE=" + std::to_string(stopAt),
                                    PELNIX_DISK_TESTSTOP_BIN, "rebase", "-q", unsafe ? "-ub" : "-b", File("new.cow"),
                                    File("child.cow")};
      const pid_t pid = mappertest::Start(argv, File("out"), File("err"));
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
      if (WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        kill(pid, SIGCONT);
        waitpid(pid, &status, 0);
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::ReadFile(File("err"));
        finished = true;
      }
      // The killed process's locks are stale; the open would recover them
      // (and say so): they go first.
      ASSERT_EQ(std::system(("rm -f '" + dir_.path() + "'/*LOCK").c_str()), 0);
      EXPECT_EQ(FirstDifference(Contents(File("child.cow")), before), -1);
      for (const char* f : {"old.cow", "new.cow", "child.cow"}) ::unlink(File(f).c_str());
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
