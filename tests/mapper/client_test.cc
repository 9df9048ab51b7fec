// The block-device client against a small fake export server on a real
// loopback socket and a stand-in NBD device. The client runs in a forked
// process, as in the product, because every failure ends it with exit(1);
// the stand-in device writes one line per call to a log file that the test
// reads back once the client has ended.
#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "mapper/client.h"
#include "export/nbd_ioctl.h"
#include "mapper/server.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kDevice[] = "/dev/nbd-standin";

// ---- Stand-in device (runs inside the forked client) ----

int g_logFd = -1;
int g_failCall = 0;  // 1-based number of the device call that fails; 0: none
int g_calls = 0;

void LogCall(const std::string& line) {
  std::string text = line + "\n";
  ssize_t rc = ::write(g_logFd, text.data(), text.size());
  (void)rc;
}

bool ThisCallFails() { return ++g_calls == g_failCall; }

int LocalPortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

int g_deviceFd = -1;  // what the stand-in's open answered

// Only the device node is the stand-in's; every other file opens as usual.
int StandinOpen(const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, kDevice) != 0) return Syscall_Defaults().open(path, flags, mode);
  LogCall(std::string("open ") + path + ((flags & O_ACCMODE) == O_RDWR ? " rdwr" : " not-rdwr"));
  if (ThisCallFails()) {
    errno = ENOENT;
    return -1;
  }
  return g_deviceFd = ::open("/dev/null", O_RDWR);
}

std::string DescribeIoctl(unsigned long request, uintptr_t arg) {
  switch (request) {
    case NBD_IOC_SET_SOCK:
      // The socket itself is named by its local port, which the test compares
      // with the connection the server accepted.
      return "SET_SOCK port=" + std::to_string(LocalPortOf(static_cast<int>(arg)));
    case NBD_IOC_SET_BLKSIZE:
      return "SET_BLKSIZE " + std::to_string(arg);
    case NBD_IOC_DO_IT:
      return "DO_IT";
    case NBD_IOC_CLEAR_SOCK:
      return "CLEAR_SOCK";
    case NBD_IOC_SET_SIZE_BLOCKS:
      return "SET_SIZE_BLOCKS " + std::to_string(arg);
    case NBD_IOC_BLKROSET:
      return "BLKROSET " + std::to_string(*reinterpret_cast<const int*>(arg));
    case NBD_IOC_SET_FLAGS:
      return "SET_FLAGS " + std::to_string(arg);
    default:
      return "unknown " + std::to_string(request);
  }
}

int g_sockFd = -1;  // the socket handed over by SET_SOCK

int StandinIoctl(int, unsigned long request, uintptr_t arg) {
  LogCall(DescribeIoctl(request, arg));
  if (request == NBD_IOC_SET_SOCK) g_sockFd = static_cast<int>(arg);
  if (request == NBD_IOC_DO_IT && g_sockFd >= 0) {
    // Like the driver, serve until the server closes the connection.
    char buf[64];
    while (::read(g_sockFd, buf, sizeof buf) > 0) {
    }
  }
  if (ThisCallFails()) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int StandinClose(int fd) {
  if (fd == g_deviceFd) {
    LogCall("close");
    g_deviceFd = -1;
  }
  return ::close(fd);
}

// Puts the stand-in device into the system-call table (of the forked client).
void InstallStandin() {
  g_sys.open = StandinOpen;
  g_sys.ioctl = StandinIoctl;
  g_sys.close = StandinClose;
}

// ---- Fake export server (runs in the test process) ----

enum class Server {
  Full,             // greeting, reads the client's, size word, then closes
  OddGreeting,      // as Full with another 30-byte greeting
  NotListening,     // nobody listens on the port
  CloseAtOnce,      // accepts and closes
  ShortGreeting,    // 10 bytes of greeting, then closes
  NoSizeWord,       // greetings exchanged, then closes
};

struct ClientRun {
  int status = -1;
  std::string out, err;
  std::vector<std::string> calls;
  std::string greetingFromClient;
  int pipePort = -1;  // what the client sent on the pipe; -1: nothing
  int connPort = -1;  // the client's port as the server saw it
};

struct Options {
  Server server = Server::Full;
  uint32_t sectors = 4096;
  bool quiet = false;
  bool readOnly = false;
  bool flush = true;  // the setting export.flush
  int failCall = 0;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

bool WriteAll(int fd, const void* buf, size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL) == ssize_t(n); }

std::string ReadUpTo(int fd, size_t n) {
  std::string got;
  char buf[64];
  while (got.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

// Plays the server's side of the handshake as `mode` says, on the one
// connection the client makes.
void Serve(Server mode, int listenFd, uint32_t sectors, ClientRun& run) {
  pollfd pfd = {listenFd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the client never connected";
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  UniqueFd conn(accept(listenFd, reinterpret_cast<sockaddr*>(&peer), &len));
  ASSERT_TRUE(conn.valid());
  run.connPort = ntohs(peer.sin_port);
  switch (mode) {
    case Server::CloseAtOnce:
      return;
    case Server::ShortGreeting:
      WriteAll(conn.get(), LOOP_GREETING, 10);
      return;
    default:
      break;
  }
  const std::string odd(LOOP_GREETING_LEN, '#');
  WriteAll(conn.get(), mode == Server::OddGreeting ? odd.data() : LOOP_GREETING, LOOP_GREETING_LEN);
  run.greetingFromClient = ReadUpTo(conn.get(), LOOP_GREETING_LEN);
  if (mode == Server::NoSizeWord) return;
  uint32_t word = htobe32(sectors);
  WriteAll(conn.get(), &word, sizeof word);
  // Closing ends the stand-in's DO_IT, as the server's end ends the driver's.
}

ClientRun RunClientAgainst(const Options& opt) {
  ClientRun run;
  testsupport::TempDir dir;
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener.get(), 10) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
    return run;
  }
  const std::string port = std::to_string(ntohs(addr.sin_port));
  if (opt.server == Server::NotListening) listener.reset();

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  UniqueFd pipeRead(pipeFds[0]);
  const std::string outFile = dir.File("out"), errFile = dir.File("err"), logFile = dir.File("calls");
  Config_SetBool(opt.flush, "export.flush");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    g_logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    pipeRead.reset();
    listener.reset();
    g_failCall = opt.failCall;
    InstallStandin();
    RunClient(port.c_str(), kDevice, opt.quiet, opt.readOnly, pipeFds[1]);
    std::fflush(nullptr);
    _exit(0);
  }
  ::close(pipeFds[1]);
  if (listener.valid()) Serve(opt.server, listener.get(), opt.sectors, run);

  std::string portBytes = ReadUpTo(pipeRead.get(), 2);
  if (portBytes.size() == 2) {
    uint16_t word;
    std::memcpy(&word, portBytes.data(), 2);
    run.pipePort = word;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = testsupport::ReadFile(outFile);
  run.err = testsupport::ReadFile(errFile);
  run.calls = SplitLines(testsupport::ReadFile(logFile));
  return run;
}

// Every device call of a run that goes through, in order. With flushes the
// driver is told, before it starts, that the server takes flushes and FUA
// (flags 1 | 4 | 8); without them it gets no flags at all.
std::vector<std::string> FullSequence(int sockPort, uint32_t sectors, bool readOnly, bool flush = true) {
  std::vector<std::string> calls = {
      std::string("open ") + kDevice + " rdwr",
      "SET_BLKSIZE 512",
      "SET_SIZE_BLOCKS " + std::to_string(sectors),
  };
  if (flush) calls.push_back("SET_FLAGS 13");
  calls.push_back("CLEAR_SOCK");
  calls.push_back("SET_SOCK port=" + std::to_string(sockPort));
  if (readOnly) calls.push_back("BLKROSET 1");
  calls.push_back("DO_IT");
  if (readOnly) calls.push_back("BLKROSET 0");
  calls.push_back("CLEAR_SOCK");
  calls.push_back("close");
  return calls;
}

std::string SizeLine(uint32_t sectors, uint32_t mb) {
  return "Client: Got partition size: " + std::to_string(sectors) + " sectors (" + std::to_string(mb) + " MB)\n";
}

const std::string kMappedLine = std::string("\nClient: The partition is now mapped on the ") + kDevice +
                                " Network Block Device.\n";

TEST(Client, MapsTheDeviceInTheFixedOrder) {
  for (bool flush : {true, false}) {
    for (bool readOnly : {false, true}) {
      SCOPED_TRACE(std::string(readOnly ? "read-only" : "writable") + (flush ? ", flushes" : ", no flushes"));
      ClientRun run = RunClientAgainst({.readOnly = readOnly, .flush = flush});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out, SizeLine(4096, 2) + kMappedLine);
      EXPECT_EQ(run.greetingFromClient, std::string(LOOP_GREETING));
      EXPECT_EQ(run.calls, FullSequence(run.connPort, 4096, readOnly, flush));
      // The port on the pipe is the one of the connection the server accepted.
      EXPECT_EQ(run.pipePort, run.connPort);
    }
  }
}

TEST(Client, SizeLineAndQuietMode) {
  struct {
    uint32_t sectors;
    uint32_t mb;
  } cases[] = {{4096, 2}, {2047, 0}, {2048, 1}, {4193025, 2047}, {0, 0},
               {2147483648u, 1048576}, {4294967295u, 2097151}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    ClientRun run = RunClientAgainst({.sectors = c.sectors});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, SizeLine(c.sectors, c.mb) + kMappedLine);
    EXPECT_EQ(run.calls.at(2), "SET_SIZE_BLOCKS " + std::to_string(c.sectors));
  }
  ClientRun quiet = RunClientAgainst({.quiet = true});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, kMappedLine);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.calls, FullSequence(quiet.connPort, 4096, false));
}

TEST(Client, TheServersGreetingIsNotCompared) {
  ClientRun run = RunClientAgainst({.server = Server::OddGreeting});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.greetingFromClient, std::string(LOOP_GREETING));
  EXPECT_EQ(run.out, SizeLine(4096, 2) + kMappedLine);
}

TEST(Client, HandshakeFailuresEndWithStatusOneBeforeTheDevice) {
  const Server modes[] = {Server::NotListening, Server::CloseAtOnce, Server::ShortGreeting, Server::NoSizeWord};
  for (Server mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    ClientRun run = RunClientAgainst({.server = mode});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Warning: Communication failure\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.calls, std::vector<std::string>{});
    if (mode == Server::NotListening) {
      EXPECT_GT(run.pipePort, 0);  // announced before the connect failed
    } else {
      EXPECT_EQ(run.pipePort, run.connPort);
    }
  }
}

// Fails each device call in turn, as the fault loop of the I/O layer does.
TEST(Client, EachDeviceFailure) {
  struct FaultCase {
    bool readOnly;
    bool flush;
    int failCall;
    int status;
    std::string warning;
  };
  const FaultCase cases[] = {
      {false, true, 1, 1, "Unable to open the network block device /dev/nbd-standin\n"},
      {false, true, 2, 1, "Unable to issue the NBD_SET_BLKSIZE ioctl\n"},
      {false, true, 3, 1, "Unable to issue the NBD_SET_SIZE_BLOCKS ioctl\n"},
      {false, true, 4, 1, "Unable to issue the NBD_SET_FLAGS ioctl\n"},
      {false, true, 5, 0, ""},  // clearing a leftover socket may fail
      {false, true, 6, 1, "Unable to issue the NBD_SET_SOCK ioctl\n"},
      {false, true, 7, 0, "The NBD_DO_IT ioctl returned an error\n"},
      {false, true, 8, 1, "Unable to issue the NBD_CLEAR_SOCK ioctl\n"},
      {true, true, 7, 0, "Unable to mark the network block device read-only for the kernel\n"},
      {true, true, 8, 0, "The NBD_DO_IT ioctl returned an error\n"},
      {true, true, 9, 0, "Unable to unmark the network block device read-only for the kernel\n"},
      {true, true, 10, 1, "Unable to issue the NBD_CLEAR_SOCK ioctl\n"},
      {false, false, 4, 0, ""},
      {false, false, 5, 1, "Unable to issue the NBD_SET_SOCK ioctl\n"},
      {false, false, 7, 1, "Unable to issue the NBD_CLEAR_SOCK ioctl\n"},
      {true, false, 8, 0, "Unable to unmark the network block device read-only for the kernel\n"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(std::string(c.readOnly ? "read-only" : "writable") + (c.flush ? ", flushes" : ", no flushes") +
                 ", failing call " + std::to_string(c.failCall));
    ClientRun run = RunClientAgainst({.readOnly = c.readOnly, .flush = c.flush, .failCall = c.failCall});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.warning.empty() ? "" : "Warning: " + c.warning);
    const std::vector<std::string> full = FullSequence(run.connPort, 4096, c.readOnly, c.flush);
    std::vector<std::string> expected = full;
    // A failure that ends the client stops right after the failed call.
    if (c.status == 1) expected.resize(size_t(c.failCall));
    EXPECT_EQ(run.calls, expected);
    // The mapped line comes once the socket is handed over.
    const auto sockCall = std::find_if(full.begin(), full.end(), [](const std::string& call) {
      return call.rfind("SET_SOCK ", 0) == 0;
    });
    const bool mapped = c.status == 0 || c.failCall > sockCall - full.begin() + 1;
    EXPECT_EQ(run.out, SizeLine(4096, 2) + (mapped ? kMappedLine : ""));
  }
}

}  // namespace
