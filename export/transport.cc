// Connected stream sockets as sessions use them.
#include "export/transport.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdint>

#include "export/file_reply.h"
#include "platform/syscall.h"

namespace {

// Installed once by the tool, before any session runs; the signal handler
// they serve is process-wide.
TransportWaitHooks g_hooks{};

}  // namespace

bool Transport_SendAll(int fd, const void* buf, size_t count) {
  auto* p = static_cast<const uint8_t*>(buf);
  // Pipes and files answer ENOTSOCK and take plain writes from then on.
  bool isSocket = true;
  while (count > 0) {
    ssize_t n = isSocket ? g_sys.send(fd, p, count, MSG_NOSIGNAL) : g_sys.write(fd, p, count);
    if (n < 0 && isSocket && errno == ENOTSOCK) {
      isSocket = false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

void Transport_SetWaitHooks(TransportWaitHooks hooks) { g_hooks = hooks; }

TransportWait::TransportWait() {
  if (g_hooks.enter != nullptr) g_hooks.enter();
}

TransportWait::~TransportWait() {
  if (g_hooks.leave != nullptr) g_hooks.leave();
}

Transport::Transport(int fd) : fd_(fd), stream_(FileReply_IsStreamSocket(fd)), reader_(fd) {}

bool Transport::Receive(void* buf, size_t count) {
  TransportWait window;
  if (over_.read != nullptr) return over_.read(over_.session, buf, count);
  return reader_.Read(buf, count);
}

bool Transport::Send(const void* buf, size_t count) {
  TransportWait window;
  if (over_.write != nullptr) return over_.write(over_.session, buf, count);
  return Transport_SendAll(fd_, buf, count);
}

void Transport::UseStream(const TransportStream& stream) {
  over_ = stream;
  stream_ = false;
}
