// Whole writes.
#include "platform/fileio.h"

#include <cerrno>

#include "platform/syscall.h"

bool Platform_WriteAll(int fd, const void* buf, size_t count) {
  const char* p = static_cast<const char*>(buf);
  while (count > 0) {
    ssize_t n = g_sys.write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // no progress, and no reason given
      return false;
    }
    // Only the unwritten tail is offered again: when 4 of 10 bytes were taken, the next write gets
    // p + 4 and a count of 6.
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}
