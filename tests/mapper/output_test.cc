// The real binary's output where it can go wrong: a printout that cannot be
// written (a full device, a closed pipe, a full file system), a -P file that
// is a file of the disk itself, and standard descriptors left closed by the
// caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/mbr.h"
#include "tests/support/test_support.h"

namespace {

using mappertest::MakeDisk;
using mappertest::Reap;
using mappertest::Start;
using mappertest::StartOptions;
using mappertest::WaitUntilBlocked;
using testsupport::CowBuilder;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kBin = PELNIX_MAPPER_BIN;

// Runs the binary with standard output on `out` (opened for writing), the
// other streams captured. With `closeReader`, `out` is ignored and standard
// output is a pipe whose reading end is already closed.
RunResult RunWithOutput(const std::vector<std::string>& args, const std::string& out, bool closeReader = false) {
  TempDir dir;
  const std::string errFile = dir.File("err");
  int pipeFds[2] = {-1, -1};
  if (closeReader && pipe(pipeFds) != 0) return {-1, "", "no pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    int fd = closeReader ? pipeFds[1] : open(out.c_str(), O_WRONLY);
    if (closeReader) close(pipeFds[0]);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(err, 2);
    testsupport::ExecOrExit(args);
  }
  if (closeReader) {
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  RunResult r{Reap(pid), "", ReadFile(errFile)};
  return r;
}

const std::string kNoSpace = "Warning: Unable to write the partition table: No space left on device\n";

TEST(PrintOutput, AFailedWriteEndsWithStatus1AndItsReason) {
  TempDir dir;
  const std::string disk = MakeDisk(dir);
  RunResult r = RunWithOutput({kBin, "-q", "-p", disk}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNoSpace);

  r = RunProgram({kBin, "-q", "-P", "/dev/full", disk});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoSpace);

  r = RunWithOutput({kBin, "-q", "-p", disk}, "", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Warning: Unable to write the partition table: Broken pipe\n");
}

// A file system with no room left: a small tmpfs of this test's own,
// mounted in a mount namespace of a helper process, so that it goes with
// the helper whatever happens, and unmounted by it as well.
TEST(PrintOutput, AFullFileSystemEndsWithStatus1) {
  TempDir dir;
  const std::string disk = MakeDisk(dir);
  const std::string mnt = dir.File("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  const std::string errFile = dir.File("err");
  pid_t helper = fork();
  if (helper == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8k") != 0) {
      _exit(90);
    }
    // Fill it: what fits is written, the rest refused.
    const std::string filler = mnt + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
    pid_t pid = Start({kBin, "-q", "-P", mnt + "/table.txt", disk}, dir.File("out"), errFile);
    const int status = Reap(pid);
    const bool unmounted = umount(mnt.c_str()) == 0;
    _exit(unmounted ? status : 91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(errFile), kNoSpace);
}

// -P naming the disk, its parent, or a link to either is refused before
// anything is truncated or written: every file stays byte for byte.
TEST(PrintOutput, RefusesAFileOfTheDisk) {
  TempDir dir;
  const std::string root = MakeDisk(dir);
  const std::string child = dir.File("child.cow");
  CowBuilder::Child(root, 100 * 16 * 63, 1).WriteTo(child);  // MakeDisk's capacity and generation
  const std::string linkToRoot = dir.File("root-link"), linkToChild = dir.File("child-link");
  ASSERT_EQ(symlink(root.c_str(), linkToRoot.c_str()), 0);
  ASSERT_EQ(symlink(child.c_str(), linkToChild.c_str()), 0);
  const std::string hardLink = dir.File("root-hard");
  ASSERT_EQ(link(root.c_str(), hardLink.c_str()), 0);
  const std::string rootBytes = ReadFile(root), childBytes = ReadFile(child);

  const std::vector<std::string> targets = {child, root, linkToRoot, linkToChild, hardLink};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    RunResult r = RunProgram({kBin, "-q", "-P", target, child});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Warning: Unable to open the output file " + target + ": it is a file of the virtual hard disk\n");
    EXPECT_TRUE(ReadFile(root) == rootBytes);
    EXPECT_TRUE(ReadFile(child) == childBytes);
  }
  // Any other file is still truncated and written.
  const std::string other = dir.File("table.txt");
  testsupport::WriteFile(other, std::string(5000, 'x'));
  RunResult r = RunProgram({kBin, "-q", "-P", other, child});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(other).substr(0, 4), "\nNr ");
  EXPECT_LT(ReadFile(other).size(), 5000u);
}

// Started with one of the standard descriptors closed, the tool puts
// /dev/null there before it opens anything: the disk never gets the
// number, so neither the tool's own lines nor a child's warning end up in
// the disk file, and a question would not read the disk's bytes.
TEST(StandardDescriptors, AClosedOneIsNeverTheDisk) {
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE(closed);
    TempDir dir;
    const std::string disk = MakeDisk(dir);
    const std::string before = ReadFile(disk);
    StartOptions opt;
    opt.closedFds = {closed};

    // Export: the ready line (standard output) and the child's warning
    // about the device (standard error) are written while the disk is open
    // for writing.
    pid_t pid = Start({kBin, disk, "5", dir.File("nbd-missing")}, dir.File("out"), dir.File("err"), opt);
    EXPECT_EQ(Reap(pid), 1);
    EXPECT_TRUE(ReadFile(disk) == before) << "the disk file changed";
    if (closed != 2) {
      EXPECT_EQ(ReadFile(dir.File("err")), "Warning: Unable to open the network block device " + dir.File("nbd-missing") + "\n");
    }

    // Held at a FIFO named by -P: the closed descriptor is /dev/null.
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid = Start({kBin, "-P", fifo, disk}, dir.File("out"), dir.File("err"), opt);
    ASSERT_TRUE(WaitUntilBlocked(pid));
    char target[256] = "";
    const std::string fdPath = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(closed);
    ssize_t n = readlink(fdPath.c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? size_t(n) : 0), "/dev/null");
    kill(pid, SIGINT);
    EXPECT_EQ(Reap(pid), 0);
    EXPECT_TRUE(ReadFile(disk) == before) << "the disk file changed";
  }
}

}  // namespace
