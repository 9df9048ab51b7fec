// The termination signal in the export server: it ends the process with
// status 0 and the disk closed, at once while the server waits on its
// socket, and only after a disk read that is under way has finished.
#include "mapper/term.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "disklib/disk.h"
#include "mapper/partition.h"
#include "mapper/server.h"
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

struct ServedProcess {
  pid_t pid = -1;
  int report = -1;
  uint16_t port = 0;

  ServedProcess() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    UniqueFd listener = testsupport::ListenOnLoopback(&port);
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      g_report = fds[1];
      static DiskHandle disk{};
      disk.capacity = 1000;
      disk.read = SlowRead;
      disk.close = CloseReported;
      static PartitionRecord partition{};
      partition.size = 1000;
      g_openDisk = &disk;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

}  // namespace
