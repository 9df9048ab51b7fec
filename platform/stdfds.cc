// Standard descriptors: closed ones get /dev/null.
#include "platform/stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/syscall.h"

int Platform_OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (g_sys.fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this one is the lowest free.
    const int opened = g_sys.open("/dev/null", O_RDWR, 0);
    if (opened != fd) return fd;
    (void)g_sys.fcntl(fd, F_SETFD, 0);  // a standard descriptor, not one of the tool's own
  }
  return -1;
}
