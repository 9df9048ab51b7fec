// The real binary on real COW disks: print mode, the export's refusals that
// come before the kernel is involved, and the termination-signal paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mapper/net.h"
#include "tests/support/cow_builder.h"
#include "tests/support/mbr.h"
#include "tests/support/test_support.h"
#include "tests/mapper/mapper_process.h"

namespace {

using mappertest::MakeDisk;
using mappertest::Reap;
using mappertest::Start;
using mappertest::WaitUntilBlocked;
using testsupport::CowBuilder;
using testsupport::DescriptionSector;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kBin = PELNIX_MAPPER_BIN;

const std::string kBanner = testsupport::kMapperBanner;

const std::string kTable =
    "\nNr      Start       Size Id Sytem                   \n"
    "-- ---------- ---------- -- ------------------------\n"
    " 1         63      10000 83 Linux\n"
    " 2      20000      40000  5 Extended\n"
    " 5      20063      20000 83 Linux\n"
    " 3      70000      30000 82 Linux swap\n";

TEST(PrintMode, TableOnStandardOutputOrInAFile) {
  TempDir dir;
  std::string disk = MakeDisk(dir);
  RunResult r = RunProgram({kBin, "-p", disk});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBanner + kTable);

  r = RunProgram({kBin, "-q", "-p", disk});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kTable);

  // -p and -P together: the table goes to the file, created 0600.
  std::string out = dir.File("table.txt");
  testsupport::WriteFile(out, std::string(10000, 'x'));
  chmod(out.c_str(), 0644);
  r = RunProgram({kBin, "-p", "-P", out, disk});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(testsupport::ReadFile(out), kTable);  // truncated

  std::string fresh = dir.File("fresh.txt");
  mode_t old = umask(0);
  r = RunProgram({kBin, "-P", fresh, disk});
  umask(old);
  EXPECT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PrintMode, RefusalsAfterTheDiskOpened) {
  TempDir dir;
  std::string disk = MakeDisk(dir);
  RunResult r = RunProgram({kBin, "-P", dir.File("no/such/dir/out"), disk});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Warning: Unable to open the output file\n");

  // A disk without a partition table: no output file is created.
  std::string blank = dir.File("blank.cow");
  CowBuilder::Root(10, 4, 16).WriteTo(blank);
  r = RunProgram({kBin, "-P", dir.File("out"), blank});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid sector magic number\n");
  EXPECT_NE(access(dir.File("out").c_str(), F_OK), 0);
}

TEST(ExportMode, PartitionThatIsNotInTheTable) {
  TempDir dir;
  std::string disk = MakeDisk(dir);
  for (const char* number : {"4", "0", "x5", "", "99999999999"}) {
    RunResult r = RunProgram({kBin, "-q", disk, number, "/dev/nbd0"});
    SCOPED_TRACE(number);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Warning: Unable to find the specified partition. Use the -p command line option to list all "
              "partitions\n");
  }
}

TEST(ExportMode, DeviceThatCannotBeOpened) {
  TempDir dir;
  std::string disk = MakeDisk(dir);
  std::string device = dir.File("nbd-missing");
  RunResult r = RunProgram({kBin, disk, "5", device});
  // The child fails after the size line; the parent then sees its
  // connection close and ends with status 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Warning: Unable to open the network block device " + device + "\n");
  EXPECT_EQ(r.out.rfind(kBanner + "Server: Ready to handle the connection on port ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nClient: Got partition size: 20000 sectors (9 MB)\n"), std::string::npos) << r.out;
}

TEST(ExportMode, PortSearchSkipsPortsInUse) {
  TempDir dir;
  std::string disk = MakeDisk(dir);
  // Other tests running beside this one take ports too, so a port that was
  // free a moment ago may be gone: a few attempts absorb that.
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<int> held;
    for (int p = 1024; p <= 65535 && held.size() < 7; ++p) {
      int fd = Net_Listen(std::to_string(p).c_str());
      if (fd >= 0) held.push_back(fd);
    }
    // The first port after the held ones that is free now.
    int expect = -1;
    for (int p = 1024; p <= 65535 && expect < 0; ++p) {
      int fd = Net_Listen(std::to_string(p).c_str());
      if (fd >= 0) {
        expect = p;
        close(fd);
      }
    }
    RunResult r = RunProgram({kBin, disk, "1", dir.File("nbd-missing")});
    for (int fd : held) close(fd);
    std::string want = "Server: Ready to handle the connection on port " + std::to_string(expect) + "\n";
    if (r.out.find(want) != std::string::npos) return;
    last = r.out;
  }
  ADD_FAILURE() << last;
}

TEST(TerminationSignal, EndsAWaitForTheOutputFileWithStatus0) {
  TempDir dir;
  std::string disk = MakeDisk(dir);
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  pid_t pid = Start({kBin, "-P", fifo, disk}, dir.File("out"), dir.File("err"));
  ASSERT_TRUE(WaitUntilBlocked(pid));
  kill(pid, SIGINT);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(testsupport::ReadFile(dir.File("out")), kBanner);
  EXPECT_EQ(testsupport::ReadFile(dir.File("err")), "");
}

// The signal arrives while the export searches its port, where the process
// waits for nothing: it ends the process before the export announces itself
// and forks, so no ready line and no child that would fail to connect.
TEST(TerminationSignal, DuringThePortSearchEndsBeforeTheFork) {
  TempDir dir;
  std::string disk = MakeDisk(dir);
  mappertest::StartOptions opt;
  opt.traced = true;
  pid_t pid = Start({kBin, disk, "5", dir.File("nbd-missing")}, dir.File("out"), dir.File("err"), opt);
  ASSERT_TRUE(mappertest::RunToSyscall(pid, SYS_bind));
  kill(pid, SIGINT);
  mappertest::Release(pid);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(testsupport::ReadFile(dir.File("out")), kBanner);
  EXPECT_EQ(testsupport::ReadFile(dir.File("err")), "");
}

TEST(TerminationSignal, QuietModeTakesSigusr1AndIgnoresSigint) {
  TempDir dir;
  std::string disk = MakeDisk(dir);
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  pid_t pid = Start({kBin, "-q", "-P", fifo, disk}, dir.File("out"), dir.File("err"));
  ASSERT_TRUE(WaitUntilBlocked(pid));
  kill(pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "SIGINT ended a quiet process";
  kill(pid, SIGUSR1);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(testsupport::ReadFile(dir.File("out")), "");
  EXPECT_EQ(testsupport::ReadFile(dir.File("err")), "");
}

}  // namespace
