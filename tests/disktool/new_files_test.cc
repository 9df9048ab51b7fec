// The new files of pelnix-disk end to end: a name that exists and is no
// regular file is never replaced; every name the file system takes can be
// made; a file replaced by root keeps its owner, group and mode; a disk
// that cannot be opened says why.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/disklib/cow_ops_test_util.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::Disk;
using testsupport::Names;
using testsupport::RunProgram;
using testsupport::RunResult;

class NewFilesTest : public testsupport::DiskToolFixture {
 protected:
  // A root disk with data, a child of it, and a raw image.
  void MakeSources() {
    CowBuilder root = CowBuilder::Root(2, 16, 63);
    root.Store(0, testsupport::PatternSectors(1, 0, 32));
    root.WriteTo(File("src.cow"));
    CowBuilder::Child(File("src.cow"), root.capacity(), root.generation()).WriteTo(File("kid.cow"));
    testsupport::WriteFile(File("src.img"), "raw");
    ASSERT_EQ(::truncate(File("src.img").c_str(), 2 * 16 * 63 * 512), 0);
  }
  // Every command that makes a new file, with T for that file.
  std::vector<std::vector<std::string>> Makers() {
    return {{"create", "-y", "T", "1M"},
            {"copy", "-y", File("src.cow"), "T"},
            {"child", "-y", File("src.cow"), "T"},
            {"convert", "-y", File("src.cow"), "T"},
            {"convert", "-y", File("src.img"), "T"}};
  }
  static std::vector<std::string> With(std::vector<std::string> args, const std::string& target) {
    for (std::string& a : args) {
      if (a == "T") a = target;
    }
    return args;
  }
};

// Makes a UNIX socket at `path`; the descriptor, or -1.
int Socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(NewFilesTest, NameThatIsNoRegularFileIsNeverReplaced) {
  MakeSources();
  ASSERT_EQ(::mkfifo(File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(File("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mknod(File("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // as /dev/null
  ASSERT_EQ(::mknod(File("blk").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);  // a loop device's node
  ASSERT_EQ(::symlink(File("fifo").c_str(), File("tofifo").c_str()), 0);
  const int sock = Socket(File("sock"));
  ASSERT_GE(sock, 0);
  struct Target {
    const char* name;
    const char* kind;  // as the message names it
  } targets[] = {{"fifo", "FIFO"},
                 {"dir", "directory"},
                 {"null", "character device"},
                 {"blk", "block device"},
                 {"sock", "socket"},
                 {"tofifo", "FIFO"}};
  for (const std::vector<std::string>& maker : Makers()) {
    for (const Target& t : targets) {
      const std::vector<std::string> args = With(maker, File(t.name));
      SCOPED_TRACE(args[0] + " " + args[2] + " onto " + t.name);
      struct stat before, after;
      ASSERT_EQ(::lstat(File(t.name).c_str(), &before), 0);
      RunResult r = Disk(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Cannot create " + File(t.name) + ": it exists and is a " + t.kind +
                           ", not a regular file; only a regular file is replaced."),
                std::string::npos)
          << r.err;
      ASSERT_EQ(::lstat(File(t.name).c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Names(dir_.path(), {"src.cow", "kid.cow", "src.img", "fifo", "dir", "null", "blk", "sock", "tofifo"}),
                std::vector<std::string>{});
    }
  }
  ::close(sock);
}

// A symbolic link to a regular file is replaced through it: the link stays
// and names the new file, which takes the place of the file it named.
TEST_F(NewFilesTest, LinkToARegularFileKeepsPointingAtTheNewFile) {
  MakeSources();
  for (const std::vector<std::string>& maker : Makers()) {
    const std::vector<std::string> args = With(maker, File("link"));
    SCOPED_TRACE(args[0] + " " + args[2]);
    testsupport::WriteFile(File("old"), "old bytes");
    ::unlink(File("link").c_str());
    ASSERT_EQ(::symlink("old", File("link").c_str()), 0);
    RunResult r = Disk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat sb;
    ASSERT_EQ(::lstat(File("link").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    EXPECT_NE(testsupport::ReadFile(File("old")), "old bytes");
    EXPECT_EQ(Names(dir_.path(), {"src.cow", "kid.cow", "src.img", "old", "link"}), std::vector<std::string>{});
  }
}

// New names up to the longest one the file system takes: the private name
// the new file is built under must not be longer than the name itself, nor
// may the names of its lock files be (a name too long to take their
// suffixes is locked under a shortened one).
TEST_F(NewFilesTest, LongestNamesAreMade) {
  MakeSources();
  struct Case {
    size_t length;
    std::vector<std::string> args;  // T: the name
  } cases[] = {
      {237, {"create", "T", "1M"}},
      {255, {"create", "T", "1M"}},
      {246, {"copy", File("kid.cow"), "T"}},
      {255, {"child", File("src.cow"), "T"}},
      {250, {"convert", File("src.img"), "T"}},
      {255, {"convert", File("src.cow"), "T"}},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.length - 4, 'n') + ".img";
    const std::vector<std::string> args = With(c.args, File(name));
    SCOPED_TRACE(args[0] + " " + std::to_string(c.length));
    RunResult r = Disk(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testsupport::Exists(File(name)));
    // Replaced by a second run, under the writer lock of the file there.
    std::vector<std::string> again = args;
    again.insert(again.begin() + 1, "-y");
    r = Disk(again);
    EXPECT_EQ(r.status, 0) << r.err;
    ::unlink(File(name).c_str());
    EXPECT_EQ(Names(dir_.path(), {"src.cow", "kid.cow", "src.img"}), std::vector<std::string>{});
  }
  // The lock of such a disk keeps others away as any disk's does.
  const std::string name = File(std::string(251, 'l') + ".cow");
  ASSERT_EQ(Disk({"create", name, "1M"}).status, 0);
  {
    cowops::LockHolder reader(name, false);
    ASSERT_TRUE(reader.held());
    RunResult r = Disk({"copy", "-y", File("src.cow"), name});
    EXPECT_EQ(r.status, 1);
    r = Disk({"delete", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(testsupport::Exists(name));
  }
  EXPECT_EQ(Disk({"delete", name}).status, 0);
  EXPECT_EQ(Names(dir_.path(), {"src.cow", "kid.cow", "src.img"}), std::vector<std::string>{});
}

// Root replacing another user's disk (a rebase, a shrink, any new file
// over it) leaves it that user's: owner, group and mode as they were, so
// that the owner can go on using it.
TEST_F(NewFilesTest, ReplacedFileKeepsItsOwnerGroupAndMode) {
  ASSERT_EQ(::geteuid(), 0u) << "giving files to another user needs root";
  MakeSources();
  constexpr uid_t kUser = 4321;
  constexpr gid_t kGroup = 5432;
  CowBuilder::Root(2, 16, 63).WriteTo(File("other.cow"));
  struct Case {
    const char* what;
    std::vector<std::string> args;  // T: the file replaced
    bool child;                     // T starts as a child of src.cow
  } cases[] = {
      {"shrink", {"shrink", "-y", "T"}, false},
      {"rebase", {"rebase", "-b", File("other.cow"), "T"}, true},
      {"rebase -u", {"rebase", "-u", "-b", File("other.cow"), "T"}, true},
      {"create", {"create", "-y", "T", "1M"}, false},
      {"copy", {"copy", "-y", File("src.cow"), "T"}, false},
      {"child", {"child", "-y", File("src.cow"), "T"}, false},
      {"convert into raw", {"convert", "-y", File("src.cow"), "T"}, false},
      {"convert into COW", {"convert", "-y", File("src.img"), "T"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = File("theirs.cow");
    ::unlink(target.c_str());
    if (c.child) {
      // src.cow has generation 1, as every disk CowBuilder makes.
      CowBuilder::Child(File("src.cow"), 2 * 16 * 63, 1).WriteTo(target);
    } else {
      CowBuilder::Root(2, 16, 63).Store(64, std::string(512, 'x')).Store(96, std::string(512 * 32, '\0')).WriteTo(target);
    }
    ASSERT_EQ(::chown(target.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    RunResult r = Disk(With(c.args, target));
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat sb;
    ASSERT_EQ(::stat(target.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, kUser);
    EXPECT_EQ(sb.st_gid, kGroup);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
  }
}

// A child its user may not read is refused with the system's reason, not
// called something that is no COW disk.
TEST_F(NewFilesTest, UnreadableDiskSaysWhy) {
  ASSERT_EQ(::geteuid(), 0u) << "running as another user needs root";
  MakeSources();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(File("kid.cow").c_str(), 0600), 0);
  RunResult r = RunProgram({"/usr/bin/setpriv", "--reuid=4321", "--regid=5432", "--clear-groups", PELNIX_DISK_BIN,
                            "rebase", "-u", "-b", File("src.cow"), File("kid.cow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot rebase " + File("kid.cow") + ": Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not a COW disk"), std::string::npos) << r.err;
}

}  // namespace
