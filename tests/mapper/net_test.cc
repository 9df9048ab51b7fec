// The socket helpers: their result codes, and moving exact byte counts over
// sockets, pipes and files.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mapper/net.h"
#include "platform/unique_fd.h"
#include "tests/support/nbd_test_client.h"

namespace {

// A port nobody listens on right now.
std::string FreePort() {
  // The listener lives only until this function returns, so the number is free again but not
  // reserved: another process could take it before the caller does.
  uint16_t port = 0;
  UniqueFd fd = testsupport::ListenOnLoopback(&port);
  return std::to_string(port);
}

TEST(NetResolve, PortTextIsANumberOrAServiceName) {
  struct Case {
    const char* text;
    int result;
    int port;
  };
  // Only the low 16 bits of a number are kept, so 70000 becomes 70000 - 65536 = 4464. The "http"
  // row needs the system's services database. The port of a row that expects -1 is not compared.
  const Case cases[] = {
      {"1024", 0, 1024},
      {"1024abc", 0, 1024},  // leading digits count
      {"70000", 0, 70000 & 0xFFFF},
      {"http", 0, 80},
      {"0", -1, 0},
      {"no-such-service", -1, 0},
      {"", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_in addr{};
    EXPECT_EQ(Net_ResolvePort(&addr, c.text), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ntohs(addr.sin_port), c.port);
    }
  }
}

TEST(NetResolve, HostIsADottedQuadOrAName) {
  sockaddr_in addr{};
  ASSERT_EQ(Net_ResolveHost(&addr, "127.0.0.2"), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), 0x7F000002u);
  addr = {};
  ASSERT_EQ(Net_ResolveHost(&addr, "localhost"), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), 0x7F000001u);
  // The top-level name "invalid" is reserved and does not resolve.
  EXPECT_EQ(Net_ResolveHost(&addr, "no-such-host.invalid"), -1);
}

TEST(NetListen, ListensOnLoopbackOnly) {
  const std::string port = FreePort();
  UniqueFd fd(Net_Listen(port.c_str()));
  ASSERT_TRUE(fd.valid());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(std::to_string(ntohs(addr.sin_port)), port);
  EXPECT_EQ(Net_LocalPort(fd.get()), std::stoi(port));
}

TEST(NetListen, FailureCodesNameTheStep) {
  const std::string port = FreePort();
  // Held open to the end of the test, so that the second listen on the same port collides with it.
  UniqueFd taken(Net_Listen(port.c_str()));
  ASSERT_TRUE(taken.valid());
  EXPECT_EQ(Net_Listen(port.c_str()), -5);  // in use
  EXPECT_EQ(Net_Listen("no-such-service"), -3);
}

// Ports below 1024 are the superuser's; as root the test drops to "nobody"
// in a child process to see the refusal.
TEST(NetListen, PrivilegedPortIsRefusedForPermission) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. The child
    // hands back the negated result, so -4 arrives as 4, while a descriptor such as 5 would arrive
    // as 251. Status 100 stands for a failed drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(-Net_Listen("80"));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "cannot drop privileges to see the refusal";
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(NetConnect, ConnectsAndBothEndsAgreeOnThePorts) {
  const std::string port = FreePort();
  UniqueFd listener(Net_Listen(port.c_str()));
  ASSERT_TRUE(listener.valid());
  UniqueFd client(Net_Connect("127.0.0.1", port.c_str()));
  ASSERT_TRUE(client.valid());
  // One thread is enough here: the kernel completes the connection in the listener's backlog, so
  // the connect returns before accept is called.
  UniqueFd served(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(served.valid());
  EXPECT_EQ(Net_PeerPort(client.get()), std::stoi(port));
  EXPECT_EQ(Net_LocalPort(client.get()), Net_PeerPort(served.get()));
  EXPECT_GT(Net_LocalPort(client.get()), 0);
}

TEST(NetConnect, FailureCodesNameTheStep) {
  EXPECT_EQ(Net_Connect("no-such-host.invalid", "1024"), -2);
  EXPECT_EQ(Net_Connect("127.0.0.1", "no-such-service"), -3);
  EXPECT_EQ(Net_Connect("127.0.0.1", FreePort().c_str()), -5);  // refused
}

TEST(NetPorts, NonSocketsHaveNoPort) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  EXPECT_EQ(Net_LocalPort(r.get()), -1);
  EXPECT_EQ(Net_PeerPort(r.get()), -1);
  EXPECT_EQ(Net_LocalPort(-1), -1);
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(Net_PeerPort(unconnected.get()), -1);
}

TEST(NetReadFully, StreamEndingEarlyAnswersFalse) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  // Nine digits and the terminating zero make the ten bytes.
  const char ten[10] = "123456789";
  ASSERT_EQ(::write(b.get(), ten, sizeof ten), 10);
  // Closing the writing end makes the reader see the end of the stream after 10 of the 28 bytes;
  // with it open the read would wait forever.
  b.reset();
  char buf[28];
  EXPECT_FALSE(Net_ReadFully(a.get(), buf, sizeof buf));
  EXPECT_TRUE(Net_ReadFully(-1, buf, 0));  // nothing to move
  EXPECT_FALSE(Net_ReadFully(-1, buf, 1));
}

// Both directions over a pipe, whose buffer is far smaller than the data:
// partial reads and writes are continued, and writes to a non-socket work.
TEST(NetFully, LargeTransfersThroughAPipeArriveWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  std::vector<uint8_t> sent(3 << 20);
  // i * 31 alone repeats every 256 bytes. The added i >> 12 shifts the pattern by one every 4096
  // bytes, so byte 4096 is 1 where byte 0 is 0, and a lost or repeated block shows up.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  bool wrote = false;
  // The writer needs its own thread, since it blocks whenever the pipe is full until the reader
  // drains it.
  std::thread writer([&] {
    wrote = Net_WriteFully(w.get(), sent.data(), sent.size());
    // Without this close the one-byte read at the end would block instead of meeting the end of
    // the data.
    w.reset();
  });
  std::vector<uint8_t> got(sent.size());
  EXPECT_TRUE(Net_ReadFully(r.get(), got.data(), got.size()));
  // `wrote` may be read only after the join, which orders it after the writer's store.
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(got == sent);
  char extra;
  EXPECT_FALSE(Net_ReadFully(r.get(), &extra, 1));
}

TEST(NetWriteFully, WritesToAFile) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const char text[] = "to a file";
  EXPECT_TRUE(Net_WriteFully(fileno(f), text, sizeof text));
  char back[sizeof text] = {};
  // pread takes its own offset, so the file position left behind by the write does not matter.
  EXPECT_EQ(::pread(fileno(f), back, sizeof back, 0), static_cast<ssize_t>(sizeof back));
  EXPECT_STREQ(back, text);
  std::fclose(f);
}

// SIGPIPE keeps its default action: a write that raised it would end the
// test binary.
TEST(NetWriteFully, ClosedPeerFailsTheWriteWithoutASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]);
  ::close(sv[1]);
  const char byte = 'x';
  EXPECT_FALSE(Net_WriteFully(a.get(), &byte, 1));
}

TEST(NetNtoh64, HighWordComesFirst) {
  // The high word is 1 and the low word 0x200, which gives 4294967296 + 512.
  const uint8_t bytes[8] = {0, 0, 0, 1, 0, 0, 2, 0};
  EXPECT_EQ(Net_Ntoh64(bytes), 4294967808u);
  const uint8_t all[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(Net_Ntoh64(all), 0x0102030405060708u);
  const uint8_t top[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(Net_Ntoh64(top), 0xFFFFFFFFFFFFFFFEu);
}

}  // namespace
