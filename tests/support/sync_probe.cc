// The fdatasync stand-in.
#include "tests/support/sync_probe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {
// Puts a function in place of fdatasync that notes each call in the live probe and passes on those
// not told to fail. A table entry is a bare function pointer, so the probe is found through this
// one, which serves one probe at a time.
SyncProbe* g_probe = nullptr;
}  // namespace

SyncProbe::SyncProbe() : override_(g_sys.fdatasync, Fake) { g_probe = this; }

SyncProbe::~SyncProbe() { g_probe = nullptr; }

std::string SyncProbe::LastContent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastContent_;
}

int SyncProbe::Fake(int fd) {
  SyncProbe* self = g_probe;
  ++self->calls;
  const int watched = self->watchFd_;
  if (watched >= 0) {
    pollfd p = {watched, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) self->sawReadable = true;
  }
  // Leaves before the file is read, so the recorded content stays that of an earlier call.
  if (self->failNext > 0) {
    --self->failNext;
    errno = EIO;
    return -1;
  }
  std::string content;
  char buf[65536];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) content.append(buf, static_cast<size_t>(n));
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lastContent_ = std::move(content);
  }
  return self->override_.saved()(fd);
}

}  // namespace testsupport
