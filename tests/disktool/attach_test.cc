// pelnix-disk attach and detach refusals on a host without the device (the
// kernel's side is the VM test's, tests/vm/attach_scenarios.sh): a name
// that is no NBD device, a device that cannot be opened, a disk that does
// not open; each ends with status 1 and leaves no lock behind. And attach's
// re-read of the partition table against a stand-in for the driver's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "disktool/attach.h"
#include "export/nbd_ioctl.h"
#include "platform/syscall.h"
#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Disk;
using testsupport::Names;
using testsupport::RunResult;

TEST(AttachRefusals, EndWithStatusOneAndNoLock) {
  testsupport::TempDir dir;
  testsupport::CowBuilder::Root(2, 16, 63).WriteTo(dir.File("d.cow"));
  // A device node name that no driver serves here: its number is far past
  // any nbds_max.
  const std::string absent = "/dev/nbd987654";
  // What attach says of it: the module this host lacks, and how to load it.
  const std::string noDevice = absent + ": no such device: the kernel's nbd module is not loaded (as root: "
                               "modprobe nbd max_part=16), or has fewer devices (its nbds_max); pelnix-disk attach "
                               "--ublk uses ublk instead\n";
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"attach", dir.File("d.cow"), "/dev/sda"}, "/dev/sda is not a network block device (/dev/nbdN)\n"},
      {{"attach", dir.File("d.cow"), dir.File("nbd")}, "is not a network block device"},
      {{"attach", dir.File("d.cow"), absent}, noDevice},
      {{"attach", "-r", dir.File("d.cow"), absent}, noDevice},
      {{"attach", "--snapshot", dir.File("d.cow"), absent}, noDevice},
      {{"attach", dir.File("none.cow"), absent}, dir.File("none.cow") + ": cannot attach: Failed to open disk " + dir.File("none.cow")},
      {{"attach", "--fork", dir.File("d.cow"), absent}, noDevice},
      {{"detach", absent}, absent + ": no such device\n"},
      {{"detach", "/dev/null"}, "/dev/null is not an attached device (/dev/nbdN or /dev/ublkbN)\n"},
      {{"attach", "--ublk", dir.File("none.cow")}, dir.File("none.cow") + ": cannot attach: Failed to open disk " + dir.File("none.cow")},
      {{"attach", "--ublk", "-r", dir.File("none.cow")}, dir.File("none.cow") + ": cannot attach: Failed to open disk " + dir.File("none.cow")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = Disk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    // One line, naming the device or the disk.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"d.cow"});
  }
}

// The throwaway child of --snapshot, seen while it is being built (the
// process stopped at its first write): alone in a directory of its own,
// mode 0700, under the temporary directory; nothing is left there at the
// end. Both commands build it the same way.
TEST(AttachSnapshot, ChildIsBuiltInAPrivateDirectory) {
  testsupport::TempDir dir;
  testsupport::CowBuilder::Root(2, 16, 63).WriteTo(dir.File("d.cow"));
  ASSERT_EQ(::mkdir(dir.File("tmp").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.File("tmp").c_str(), 01777), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"attach", "--snapshot", dir.File("d.cow"), "/dev/nbd987654"},
      {"serve", "--snapshot", "--socket", dir.File("s"), dir.File("d.cow")},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + dir.File("tmp"), "PELNIX_TEST_STOP_AT_WRITE=1",
                                  PELNIX_DISK_TESTSTOP_BIN};
    argv.insert(argv.end(), command.begin(), command.end());
    const pid_t pid = mappertest::Start(argv, dir.File("out"), dir.File("err"));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << testsupport::ReadFile(dir.File("err"));
    const std::vector<std::string> made = Names(dir.File("tmp"));
    ASSERT_EQ(made.size(), 1u);
    struct stat sb {};
    EXPECT_EQ(::lstat((dir.File("tmp") + "/" + made[0]).c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode)) << made[0];
    EXPECT_EQ(sb.st_mode & 07777, 0700u) << made[0];
    EXPECT_EQ(sb.st_uid, ::geteuid());
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    mappertest::Reap(pid);
    EXPECT_EQ(Names(dir.File("tmp")), std::vector<std::string>{});
  }
}

// ---- The re-read of the partition table ----
// The stand-in: /sys/block/nbd9's files are those a test lays out in a
// folder, the node /dev/nbd9 opens as /dev/null (or not at all), and
// BLKRRPART answers as the case says and is counted.

std::string g_sysBlock;  // the folder standing for /sys/block/nbd9
bool g_nodeOpens = true;
int g_rereadErrno = 0;  // 0: the kernel takes the re-read
int g_rereads = 0;

int StandinOpen(const char* path, int flags, mode_t mode) {
  const std::string p = path;
  const std::string sys = "/sys/block/nbd9/";
  if (p.compare(0, sys.size(), sys) == 0) {
    return Syscall_Defaults().open((g_sysBlock + "/" + p.substr(sys.size())).c_str(), flags, mode);
  }
  if (p == "/dev/nbd9") return g_nodeOpens ? Syscall_Defaults().open("/dev/null", flags, mode) : (errno = ENXIO, -1);
  return Syscall_Defaults().open(path, flags, mode);
}

int StandinIoctl(int fd, unsigned long request, uintptr_t arg) {
  if (request != NBD_IOC_BLKRRPART) return Syscall_Defaults().ioctl(fd, request, arg);
  ++g_rereads;
  return g_rereadErrno != 0 ? (errno = g_rereadErrno, -1) : 0;
}

// The driver shows the serving process before the device's size; a re-read
// in between would scan an empty device, so none is asked for until the
// size is the disk's.
TEST(AttachReread, WaitsForTheServedDeviceToShowItsSize) {
  constexpr uint64_t kSectors = 2016;
  struct Case {
    const char* what;
    const char* pid;   // the pid file, or null: not served
    const char* size;  // the size file, or null: none
    bool nodeOpens;
    int rereadErrno;
    AttachReread want;
    int rereads;
  } cases[] = {
      {"not served yet", nullptr, "0\n", true, 0, AttachReread::kNotYet, 0},
      {"served before its size", "4242\n", "0\n", true, 0, AttachReread::kNotYet, 0},
      {"served at another size", "4242\n", "2015\n", true, 0, AttachReread::kNotYet, 0},
      {"no size file", "4242\n", nullptr, true, 0, AttachReread::kNotYet, 0},
      {"served at its size", "4242\n", "2016\n", true, 0, AttachReread::kTaken, 1},
      {"re-read refused", "4242\n", "2016\n", true, EBUSY, AttachReread::kRefused, 1},
      {"node does not open", "4242\n", "2016\n", false, 0, AttachReread::kRefused, 0},
  };
  testsupport::SyscallOverride open(g_sys.open, StandinOpen);
  testsupport::SyscallOverride ioctl(g_sys.ioctl, StandinIoctl);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir sys;
    g_sysBlock = sys.path();
    if (c.pid != nullptr) testsupport::WriteFile(sys.File("pid"), c.pid);
    if (c.size != nullptr) testsupport::WriteFile(sys.File("size"), c.size);
    g_nodeOpens = c.nodeOpens;
    g_rereadErrno = c.rereadErrno;
    g_rereads = 0;
    EXPECT_EQ(Attach_RereadPartitions("/dev/nbd9", kSectors), c.want);
    EXPECT_EQ(g_rereads, c.rereads);
  }
}

}  // namespace
