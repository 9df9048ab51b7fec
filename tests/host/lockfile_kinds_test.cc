// Things other than lock files standing at a lock file's name: a fifo, a
// link to an endless device, a directory, a link to a real lock file, a
// file far too long. Every lock operation that reads the name refuses at
// once with its reason, and leaves nothing of its own behind. Each case
// runs in a child under a cap: a fifo would block the operation for ever,
// the endless device would feed it until the memory is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/hostposix.h"
#include "tests/host/host_test_support.h"
#include "tests/support/capped_child.h"
#include "tests/support/test_support.h"

using hosttest::LocalLine;
using hosttest::WriteLockFile;
using testsupport::CappedResult;
using testsupport::kLockFileBound;
using testsupport::LockFileKind;
using testsupport::LockFileKinds;
using testsupport::RunCapped;

namespace {

class LockFileKindTest : public hosttest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    testsupport::WriteFile(Disk(), "disk");
  }
  std::string Disk() const { return File("disk"); }

  // Runs `op` in a capped child; answers its result, the pending text and
  // the number of posts it made, or fails the test.
  struct Outcome {
    int rc = 99;
    std::string pending;
    size_t posts = 0;
  };
  Outcome InChild(const std::function<int()>& op) {
    CappedResult r = RunCapped(
        [&](int fd) {
          Msg_Clear();
          size_t before = Posts().size();
          int rc = op();
          std::string text = std::to_string(rc) + " " + std::to_string(Posts().size() - before) + "\n" + Pending();
          if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
        },
        20);
    Outcome o;
    EXPECT_EQ(testsupport::CappedTrouble(r), "");
    EXPECT_EQ(r.status, 0);
    size_t nl = r.reported.find('\n');
    if (nl == std::string::npos) {
      ADD_FAILURE() << "no report from the child";
      return o;
    }
    if (sscanf(r.reported.c_str(), "%d %zu", &o.rc, &o.posts) != 2) ADD_FAILURE() << r.reported;
    o.pending = r.reported.substr(nl + 1);
    return o;
  }
};

TEST_F(LockFileKindTest, AnythingButARegularLockFileIsRefusedAtOnce) {
  struct Op {
    const char* what;
    std::vector<std::string> reads;  // the suffixes whose file it reads
    std::function<int(const std::string& disk)> run;
  };
  const std::vector<Op> ops = {
      {"reader lock", {".MULTILOCK", ".WRITELOCK", ".READLOCK"},
       [](const std::string& d) { return HostPosix_Lock(d.c_str(), 1, nullptr, 0); }},
      {"writer lock", {".MULTILOCK", ".WRITELOCK", ".READLOCK"},
       [](const std::string& d) { return HostPosix_Lock(d.c_str(), 0, nullptr, 0); }},
      {"reader unlock", {".MULTILOCK", ".READLOCK"},
       [](const std::string& d) { return HostPosix_Unlock(d.c_str(), 1, nullptr, 0); }},
  };
  for (const Op& op : ops) {
    for (const std::string& suffix : op.reads) {
      for (const LockFileKind& kind : LockFileKinds()) {
        SCOPED_TRACE(std::string(op.what) + ", " + suffix + " is a " + kind.what);
        const std::string name = Disk() + suffix;
        ASSERT_TRUE(kind.make(name, File("target")));
        std::vector<std::string> left = Entries();
        Outcome o = InChild([&] { return op.run(Disk()); });
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.pending, "Lock file " + name + " " + kind.why + "\n");
        EXPECT_EQ(o.posts, 0u);
        // The planted thing stays as it was, and nothing joined it.
        EXPECT_EQ(Entries(), left);
        struct stat st {};
        EXPECT_EQ(lstat(name.c_str(), &st), 0);
        std::filesystem::remove_all(name);
        std::filesystem::remove(File("target"));
      }
    }
  }
}

// A list at the bound is read; a reader that would take it past the bound
// is refused, and the list stays as it was.
TEST_F(LockFileKindTest, ReadersListUpToTheBound) {
  const std::string list = File("disk.READLOCK");
  const std::string line = LocalLine(LivePid());
  std::string full;
  while (full.size() + line.size() <= kLockFileBound) full += line;
  WriteLockFile(list, full);
  Outcome o = InChild([&] { return HostPosix_Lock(Disk().c_str(), 0, nullptr, 0); });
  EXPECT_EQ(o.rc, 0);  // read: its readers are alive
  EXPECT_EQ(o.pending, "");
  o = InChild([&] { return HostPosix_Lock(Disk().c_str(), 1, nullptr, 0); });
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.pending, "Too many lockers of file " + list + ".\n");
  EXPECT_EQ(testsupport::ReadFile(list), full);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
}

}  // namespace
