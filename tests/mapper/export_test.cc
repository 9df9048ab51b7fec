// The real binary's export between its fork and the child's connection:
// held at the fork under ptrace, the world is changed before the child runs
// on (its parent gone, the listening socket's queue full of strangers).
// Each case runs in a helper process of its own, a child subreaper (so the
// orphaned child comes back to it) and, for the flood, in a network
// namespace of its own with only the loopback interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/mapper/mapper_process.h"
#include "tests/support/test_support.h"

namespace {

using mappertest::HeldFork;
using mappertest::MakeDisk;
using mappertest::Reap;
using mappertest::Release;
using mappertest::RunStoppedToSyscall;
using mappertest::RunToFork;
using mappertest::Start;
using mappertest::WaitUntilBlocked;
using testsupport::TempDir;

const std::string kBin = PELNIX_MAPPER_BIN;

// Runs `body` in a forked helper process and answers the text it returned
// (or why it could not run).
std::string InHelper(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string result = body();
    (void)!write(fds[1], result.data(), result.size());
    _exit(0);
  }
  close(fds[1]);
  std::string result = testsupport::ReadAll(fds[0]);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

bool BecomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// A network namespace of this process's own, with the loopback interface up.
bool OwnLoopbackOnly() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) close(s);
  return up;
}

// A stranger's connection attempt to 127.0.0.1:port, not waited for.
int ConnectWithoutWaiting(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return fd;
}

mappertest::StartOptions Traced() {
  mappertest::StartOptions opt;
  opt.traced = true;
  return opt;
}

std::string Status(const char* who, int status) { return std::string(who) + "=" + std::to_string(status); }

// In a helper that is a child subreaper: starts the export of partition 5 of
// `disk` onto a device that does not exist, traced, with its output to the
// files `out` and `err` of `dir`, and holds it at its fork. Empty on
// success, else why not.
std::string StartHeldAtFork(const TempDir& dir, const std::string& disk, HeldFork* held) {
  if (!BecomeSubreaper()) return "no subreaper";
  pid_t pid = Start({kBin, disk, "5", dir.File("nbd-missing")}, dir.File("out"), dir.File("err"), Traced());
  return RunToFork(pid, held) ? "" : "never forked";
}

// The parent ends (termination signal) after the fork but before the child
// has connected. The child must not connect to its own inherited copy of
// the listening socket and wait there for a greeting that never comes: its
// connect fails and it ends with the failure status.
TEST(ExportFork, ChildEndsWhenTheParentEndedBeforeItConnected) {
  TempDir dir;
  const std::string disk = MakeDisk(dir);
  const std::string err = dir.File("err");
  std::string result = InHelper([&] {
    HeldFork held;
    if (std::string why = StartHeldAtFork(dir, disk, &held); !why.empty()) return why;
    Release(held.parent);
    kill(held.parent, SIGINT);
    const int parent = Reap(held.parent);
    Release(held.child);
    return Status("parent", parent) + " " + Status("child", Reap(held.child));
  });
  EXPECT_EQ(result, "parent=0 child=1");
  EXPECT_EQ(testsupport::ReadFile(err), "Warning: Communication failure\n");
}

// The child dies (SIGKILL) before it connected: before it announced its
// port, or after. The parent, which waits for that connection, is not left
// waiting for ever: it ends with the failure status and says why.
TEST(ExportFork, ParentEndsWhenTheChildDiedBeforeItConnected) {
  struct Case {
    const char* moment;
    long syscall;  // the child is killed as it enters this call
  } cases[] = {
      {"before the port was announced", SYS_getsockname},
      {"after the port was announced", SYS_connect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    TempDir dir;
    const std::string disk = MakeDisk(dir);
    std::string result = InHelper([&] {
      HeldFork held;
      if (std::string why = StartHeldAtFork(dir, disk, &held); !why.empty()) return why;
      Release(held.parent);
      if (!RunStoppedToSyscall(held.child, c.syscall)) return std::string("the child never got there");
      kill(held.child, SIGKILL);
      const int child = Reap(held.child);
      return Status("parent", Reap(held.parent)) + " " + Status("child", child);
    });
    EXPECT_EQ(result, "parent=1 child=137");
    EXPECT_EQ(testsupport::ReadFile(dir.File("err")), "Warning: Communication failure\n");
  }
}

// Strangers fill the listening socket's queue before the parent runs, again
// once it waits, and keep connecting after the child was let go. The parent takes and closes them as they come, so the
// child's connection gets in and the export comes up (here it then fails
// at the missing device) while the flood goes on. The flood is bounded:
// at most 64 strangers open at once and 20000 in all (a time cap only
// guards against a hang).
TEST(ExportFork, StrangersFloodingThePortCannotStallTheExport) {
  TempDir dir;
  const std::string disk = MakeDisk(dir);
  const std::string out = dir.File("out"), err = dir.File("err");
  const std::string sizeLine = "Client: Got partition size: 20000 sectors (9 MB)\n";
  std::string result = InHelper([&] {
    if (!OwnLoopbackOnly()) return std::string("no network namespace");
    HeldFork held;
    if (std::string why = StartHeldAtFork(dir, disk, &held); !why.empty()) return why;
    // Alone in this namespace, the export listens on the first port.
    constexpr uint16_t kPort = 1024;
    std::deque<int> open;
    auto stranger = [&] {
      open.push_back(ConnectWithoutWaiting(kPort));
      if (open.size() > 64) {
        close(open.front());
        open.pop_front();
      }
    };
    // More than the queue holds, before the parent runs and again once it
    // waits, so the queue is full when the child connects.
    for (int i = 0; i < 40; ++i) stranger();
    Release(held.parent);
    if (!WaitUntilBlocked(held.parent)) return std::string("parent never waited");
    for (int i = 0; i < 40; ++i) stranger();
    Release(held.child);
    const auto start = std::chrono::steady_clock::now();
    bool cameUp = false;
    for (int n = 0; n < 20000 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(testsupport::kHangMs); ++n) {
      stranger();
      if (n % 64 == 0 && testsupport::ReadFile(out).find(sizeLine) != std::string::npos) {
        cameUp = true;
        break;
      }
      usleep(200);
    }
    for (int fd : open) close(fd);
    const int parent = Reap(held.parent);
    const int child = Reap(held.child);
    return std::string(cameUp ? "up" : "stalled") + " " + Status("parent", parent) + " " + Status("child", child);
  });
  EXPECT_EQ(result, "up parent=1 child=1");
  EXPECT_NE(testsupport::ReadFile(out).find(sizeLine), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(err), "Warning: Unable to open the network block device " + dir.File("nbd-missing") + "\n");
}

}  // namespace
