// The client side of the NBD fuzz targets: a thread that feeds the input
// through a socket and drains whatever the server answers.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/support/mem_disk.h"

namespace fuzzsupport {

// Writes the stream to `fd` and reads whatever comes back until the server's side
// closes; stops writing when the server no longer reads.
inline void FeedAndDrain(int fd, const uint8_t* data, size_t size) {
  // libFuzzer's timer signal (SIGALRM) belongs to the fuzzing thread; here
  // it would only interrupt the calls below.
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

// The in-memory disk of an input's first byte, its switches: kNoWriteSlot
// picks a disk without a write slot, kFailReads and kFailWrites make its
// reads or writes fail. Two disks of `capacity` sectors live for the
// process.
inline constexpr uint8_t kReadOnly = 1, kNoWriteSlot = 2, kFailReads = 4, kFailWrites = 8;
inline testsupport::MemDisk& SwitchedDisk(uint32_t capacity, uint8_t switches) {
  static testsupport::MemDisk writable(capacity, true);
  static testsupport::MemDisk readOnly(capacity, false);
  testsupport::MemDisk& disk = (switches & kNoWriteSlot) ? readOnly : writable;
  disk.failReads = (switches & kFailReads) != 0;
  disk.failWrites = (switches & kFailWrites) != 0;
  return disk;
}

// Runs `serve(fd)` on one end of a socket pair while a thread feeds `size`
// bytes of `data` into the other and drains the answers; the server's end
// is shut down after the call, so the feeder ends too.
template <typename Serve>
void ServeFed(const uint8_t* data, size_t size, Serve serve) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  UniqueFd server(sv[0]), client(sv[1]);
  std::thread feeder(FeedAndDrain, client.get(), data, size);
  serve(server.get());
  ::shutdown(server.get(), SHUT_RDWR);
  feeder.join();
}

}  // namespace fuzzsupport
