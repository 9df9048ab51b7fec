// The accept loop on a real UNIX socket, with a client callback that
// greets with one byte: a thread that cannot be started refuses only its
// connection; accept out of descriptors (a real RLIMIT_NOFILE) pauses
// instead of spinning and serves once descriptors are free; a connection
// that never negotiates is no client, and is cut off at its deadline.
#include "export/server_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "export/listener.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::kHangMs;

// Greets with 'x'. A client that answers 'n' has negotiated; the callback
// then waits for the client to leave. Anything else (or nothing) and it
// waits as well, never negotiating.
void GreetAndWait(void*, int fd, ServerClient* client) {
  const char x = 'x';
  if (write(fd, &x, 1) != 1) return;
  char c = 0;
  if (read(fd, &c, 1) == 1 && c == 'n') {
    ServerLoop_Negotiated(client);
    while (read(fd, &c, 1) > 0) {
    }
  }
}

class ServerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("s");
    std::string why;
    ASSERT_TRUE(Listener_OpenUnix(path_, &listeners_, &why)) << why;
    ASSERT_EQ(pipe2(end_, O_CLOEXEC), 0);
    config_.listeners = &listeners_;
    config_.maxClients = 8;
    config_.persistent = true;
    config_.endFd = end_[0];
    config_.negotiationMs = 0;
    config_.endGraceMs = 1000;
    config_.serveClient = GreetAndWait;
  }

  void TearDown() override {
    if (loop_.joinable()) End();
    close(end_[0]);
    close(end_[1]);
  }

  void Start() {
    loop_ = std::thread([this] { result_ = ServerLoop_Run(config_); });
  }

  ServerLoopEnd End() {
    const char byte = 1;
    EXPECT_EQ(write(end_[1], &byte, 1), 1);
    loop_.join();
    return result_;
  }

  // An unconnected client socket, and connecting it.
  static int Socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  bool Connect(int fd) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  int Connected() const {
    const int fd = Socket();
    EXPECT_TRUE(Connect(fd)) << std::strerror(errno);
    return fd;
  }

  // The server's first byte: 'x', or 0 when it closed first (or nothing
  // came before the hang guard).
  static char Greeting(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kHangMs) != 1) return '?';
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
  }

  // True when the server ends the connection before the hang guard.
  static bool ClosedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, kHangMs) == 1 && read(fd, &c, 1) <= 0;
  }

  testsupport::TempDir dir_;
  std::string path_;
  std::vector<UniqueFd> listeners_;
  int end_[2] = {-1, -1};
  ServerLoopConfig config_{};
  std::thread loop_;
  ServerLoopEnd result_ = ServerLoopEnd::kAcceptFailed;
};

std::atomic<int> g_threadFailures{0};

int FailingThreadCreate(pthread_t* thread, void* (*start)(void*), void* arg) {
  if (g_threadFailures.fetch_sub(1) > 0) {
    errno = EAGAIN;
    return -1;
  }
  return Syscall_Defaults().pthread_create(thread, start, arg);
}

TEST_F(ServerLoopTest, AThreadThatCannotStartRefusesOnlyItsConnection) {
  g_threadFailures = 2;
  testsupport::SyscallOverride fail(g_sys.pthread_create, FailingThreadCreate);
  Start();
  for (int refused = 0; refused < 2; ++refused) {
    UniqueFd c(Connected());
    EXPECT_EQ(Greeting(c.get()), 0) << "connection " << refused << " without a thread";
  }
  UniqueFd served(Connected());
  EXPECT_EQ(Greeting(served.get()), 'x');
  EXPECT_EQ(write(served.get(), "n", 1), 1);
  EXPECT_EQ(End(), ServerLoopEnd::kEndRequested);
}

std::atomic<int> g_accepts{0};
std::atomic<int> g_polls{0};

int CountingAccept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  ++g_accepts;
  return Syscall_Defaults().accept4(fd, addr, len, flags);
}

int CountingPoll(pollfd* fds, nfds_t count, int timeout) {
  ++g_polls;
  return Syscall_Defaults().poll(fds, count, timeout);
}

// The process may open descriptors below `limit` only, until Restore or
// the end of the scope.
class LimitedDescriptors {
 public:
  explicit LimitedDescriptors(rlim_t limit) {
    set_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit low = saved_;
    low.rlim_cur = limit;
    set_ = set_ && setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LimitedDescriptors() { Restore(); }
  bool set() const { return set_; }
  bool Restore() {
    if (!set_) return true;
    set_ = false;
    return setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }

 private:
  rlimit saved_{};
  bool set_ = false;
};

TEST_F(ServerLoopTest, AcceptOutOfDescriptorsWaitsAndServesWhenTheyAreFree) {
  g_accepts = 0;
  g_polls = 0;
  testsupport::SyscallOverride countAccepts(g_sys.accept4, CountingAccept);
  testsupport::SyscallOverride countPolls(g_sys.poll, CountingPoll);
  Start();
  // The loop polls: its own descriptors are made.
  ASSERT_TRUE(testsupport::WaitUntil([] { return g_polls.load() > 0; }));
  UniqueFd client(Socket());
  ASSERT_TRUE(client.valid());
  // No descriptor left for the process: the lowest free number is the limit.
  const int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  LimitedDescriptors limit(static_cast<rlim_t>(lowest));
  ASSERT_TRUE(limit.set());
  ASSERT_TRUE(Connect(client.get()));  // queued: the server cannot take it
  const bool tried = testsupport::WaitUntil([] { return g_accepts.load() > 0; });
  // Half a second of a connection waiting that cannot be taken: a loop that
  // retried at once would accept many thousand times; one that waits a
  // tenth of a second between tries, about five.
  const timespec half{0, 500 * 1000 * 1000};
  nanosleep(&half, nullptr);
  const int tries = g_accepts.load();
  ASSERT_TRUE(limit.Restore());
  EXPECT_TRUE(tried);
  EXPECT_LE(tries, 50) << "accept was tried " << tries << " times in half a second";
  EXPECT_EQ(Greeting(client.get()), 'x') << "the connection is served once descriptors are free";
  EXPECT_EQ(End(), ServerLoopEnd::kEndRequested);
}

TEST_F(ServerLoopTest, AConnectionThatNeverNegotiatesIsNoClient) {
  config_.persistent = false;
  Start();
  {
    // A probe: connects and leaves without a word.
    UniqueFd probe(Connected());
    EXPECT_EQ(Greeting(probe.get()), 'x');
  }
  UniqueFd client(Connected());
  EXPECT_EQ(Greeting(client.get()), 'x') << "the loop ended after a probe";
  EXPECT_EQ(write(client.get(), "n", 1), 1);
  client.reset();
  loop_.join();
  EXPECT_EQ(result_, ServerLoopEnd::kLastClientLeft);
}

TEST_F(ServerLoopTest, ANegotiationPastItsDeadlineIsCutOff) {
  config_.negotiationMs = 200;
  config_.maxClients = 1;
  Start();
  UniqueFd silent(Connected());
  ASSERT_EQ(Greeting(silent.get()), 'x');
  EXPECT_TRUE(ClosedByServer(silent.get()));
  // Its place comes free (once its thread has ended: until then a new
  // connection finds no place and is closed).
  UniqueFd next;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    next.reset(Connected());
    return Greeting(next.get()) == 'x';
  }));
  EXPECT_EQ(write(next.get(), "n", 1), 1);
  EXPECT_EQ(End(), ServerLoopEnd::kEndRequested);
}

}  // namespace
