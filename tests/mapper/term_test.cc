// The termination signal in the export server: it ends the process with
// status 0 and the disk closed, at once while the server waits on its
// socket, and only after a disk read that is under way has finished.
#include "mapper/term.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "disklib/disk.h"
#include "mapper/partition.h"
#include "mapper/server.h"
#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/nbd_test_client.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::NbdTestClient;

// The disk of the served process reports its calls on a pipe: "R" when a
// read starts, "r" when it ends (300 ms later), "C" when it is closed.
int g_report = -1;

void Report(char c) { (void)!write(g_report, &c, 1); }

int SlowRead(DiskHandle*, uint32_t, uint32_t count, void* buf) {
  Report('R');
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::memset(buf, 0x5A, size_t(count) * DISK_SECTOR_SIZE);
  Report('r');
  return 0;
}

void CloseReported(DiskHandle*) { Report('C'); }

// The default disk of a served process: every read takes 300 ms.
DiskHandle* SlowDisk() {
  static DiskHandle disk{};
  disk.capacity = 1000;
  disk.read = SlowRead;
  disk.close = CloseReported;
  return &disk;
}

struct ServedProcess {
  pid_t pid = -1;
  int report = -1;
  uint16_t port = 0;

  // `openDisk` runs in the served process and answers its disk, which it
  // serves whole, read-only.
  explicit ServedProcess(const std::function<DiskHandle*()>& openDisk = SlowDisk) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    UniqueFd listener = testsupport::ListenOnLoopback(&port);
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      g_report = fds[1];
      static PartitionRecord partition{};
      g_openDisk = openDisk();
      if (g_openDisk == nullptr) _exit(99);
      partition.size = g_openDisk->capacity;
      g_listenSocket = listener.release();
      Term_Install(false);
      ServeConnection(&partition, g_listenSocket, true, -1);
      CleanupAndExit(1);
    }
    close(fds[1]);
    report = fds[0];
  }

  ~ServedProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(report);
  }

  std::string Reports() { return testsupport::ReadAll(report); }

  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST(TerminationSignal, EndsTheWaitForARequest) {
  ServedProcess served;
  NbdTestClient client(served.port);
  uint32_t size = 0;
  ASSERT_TRUE(client.Handshake(&size));
  EXPECT_EQ(size, 1000u);
  ASSERT_TRUE(mappertest::WaitUntilBlocked(served.pid));
  kill(served.pid, SIGINT);
  EXPECT_EQ(served.Wait(), 0);
  EXPECT_EQ(served.Reports(), "C");
  EXPECT_TRUE(client.SeesEndOfStream());
}

TEST(TerminationSignal, WaitsForTheDiskReadUnderWay) {
  ServedProcess served;
  NbdTestClient client(served.port);
  uint32_t size = 0;
  ASSERT_TRUE(client.Handshake(&size));
  ASSERT_TRUE(client.SendRequest(testsupport::kNbdCmdRead, 7, 0, 4096));
  char c = 0;
  ASSERT_EQ(read(served.report, &c, 1), 1);
  ASSERT_EQ(c, 'R');
  kill(served.pid, SIGINT);  // while the read is under way

  // The read finishes; the process ends at the next wait on the socket (the
  // reply's send), with the disk closed after the read, never during it.
  EXPECT_EQ(served.Wait(), 0);
  EXPECT_EQ(served.Reports(), "rC");
  EXPECT_TRUE(client.SeesEndOfStream());
}

// A COW disk's close that reports itself first.
void (*g_cowClose)(DiskHandle*) = nullptr;
void CowCloseReported(DiskHandle* disk) {
  Report('C');
  g_cowClose(disk);
}

// The termination signal while the retry-or-abort question waits for its
// answer on a terminal that stays open: the interrupted read is not the end
// of the input, and the process ends with status 0 and the disk closed, as
// at any other wait. The question comes from a real COW disk whose last
// grain was cut off the file after the open, while it is served.
TEST(TerminationSignal, EndsTheWaitForAnAnswer) {
  testsupport::TempDir dir;
  const std::string name = dir.File("disk.cow");
  testsupport::CowBuilder::Root(16, 4, 32).Store(0, std::string(512, 'a')).Store(2000, std::string(512, 'z')).WriteTo(name);
  const std::string fullSize = testsupport::ReadFile(name);

  // A terminal for standard input, kept open by the test; standard output
  // comes back on a pipe, standard error goes to a file.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string errFile = dir.File("err");

  ServedProcess served([&]() -> DiskHandle* {
    int in = open(slave.c_str(), O_RDWR | O_NOCTTY);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err, 2);
    close(out[0]);
    DiskHandle* disk = Disk_Open(name.c_str(), false, false);
    if (disk == nullptr) return nullptr;
    g_cowClose = disk->close;
    disk->close = CowCloseReported;
    // Cut the last grain short, as a file changed behind the open handle.
    if (truncate(name.c_str(), static_cast<off_t>(fullSize.size() - 512)) != 0) return nullptr;
    return disk;
  });
  close(out[1]);
  NbdTestClient client(served.port);
  uint32_t size = 0;
  ASSERT_TRUE(client.Handshake(&size));
  ASSERT_EQ(size, 2048u);
  ASSERT_TRUE(client.SendRequest(testsupport::kNbdCmdRead, 7, 1984 * 512, 32 * 512));  // the cut grain
  const std::string prompt = "Please choose a number [0-1]: ";
  const std::string shown = testsupport::ReadUntil(out[0], prompt);
  ASSERT_NE(shown.find("Pelnix question:"), std::string::npos) << shown;
  ASSERT_NE(shown.find(prompt), std::string::npos) << shown;
  ASSERT_TRUE(mappertest::WaitUntilBlocked(served.pid));
  kill(served.pid, SIGINT);

  EXPECT_EQ(served.Wait(), 0);
  EXPECT_EQ(served.Reports(), "C");
  EXPECT_EQ(testsupport::ReadFile(errFile), "");
  // Not a byte of the interrupted request's reply went out.
  EXPECT_TRUE(client.SeesEndOfStream());
  close(out[0]);
  close(master);
}

}  // namespace
