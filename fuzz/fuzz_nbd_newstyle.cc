// Fuzzes a fixed-newstyle connection from its first byte: the negotiation
// (options of any length and number, STARTTLS without TLS, meta contexts)
// and then the request phase (structured or simple replies, unaligned
// reads and writes, zeroing, block status, unknown commands and flags).
//
// Input: one byte of switches, then the bytes the client sends. The
// switches pick a read-only serve, a disk without a write slot, and disk
// reads or writes that fail. A helper thread feeds the stream through a
// socket pair and drains the replies while the connection is served here
// against an in-memory disk, with a partition export that runs past the
// disk's end; any request that reached the disk beyond its capacity is
// reported as a crash.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "export/connection.h"
#include "fuzz/quiet_front_end.h"
#include "msg/msg.h"
#include "platform/unique_fd.h"
#include "tests/support/mem_disk.h"

namespace {

constexpr uint32_t kCapacity = 256;  // sectors
constexpr uint8_t kReadOnly = 1, kNoWriteSlot = 2, kFailReads = 4, kFailWrites = 8;

// Writes the stream and reads whatever comes back until the server's side
// closes; stops writing when the server no longer reads.
void FeedAndDrain(int fd, const uint8_t* data, size_t size) {
  // libFuzzer's timer signal belongs to the fuzzing thread.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  bool writing = true;
  uint8_t sink[1 << 16];
  for (;;) {
    if (writing && size == 0) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;
      } else if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("PELNIX_FUZZ_VERBOSE") == nullptr) stderr = std::fopen("/dev/null", "w");
  fuzzsupport::InstallQuietFrontEnd();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static testsupport::MemDisk writable(kCapacity, true);
  static testsupport::MemDisk readOnly(kCapacity, false);
  const uint8_t switches = data[0];
  testsupport::MemDisk& disk = (switches & kNoWriteSlot) ? readOnly : writable;
  disk.failReads = (switches & kFailReads) != 0;
  disk.failWrites = (switches & kFailWrites) != 0;
  // "" the whole disk; "1" a partition whose last sectors lie beyond it.
  const std::vector<ConnectionExport> exports = {{"", "whole", Extent{0, kCapacity}}, {"1", "part", Extent{16, 300}}};
  ConnectionServer server(disk.handle(), exports, (switches & kReadOnly) != 0, true, nullptr);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  UniqueFd serverFd(sv[0]), client(sv[1]);
  std::thread feeder(FeedAndDrain, client.get(), data + 1, size - 1);
  server.Serve(serverFd.get());
  ::shutdown(serverFd.get(), SHUT_RDWR);
  feeder.join();

  if (disk.outOfRange != 0) std::abort();
  Msg_Reset();
  return 0;
}
