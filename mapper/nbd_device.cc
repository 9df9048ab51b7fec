// The real device calls behind the NBD device table.
#include "mapper/nbd_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Routes the device calls through a swappable table pointer that starts at the real system calls;
// the assertion ties the header's own read-only request number to the kernel's.
static_assert(NBD_IOC_BLKROSET == BLKROSET);

namespace {

int RealOpen(const char* path, int flags) { return ::open(path, flags); }
int RealIoctl(int fd, unsigned long request, uintptr_t arg) { return ::ioctl(fd, request, arg); }
int RealClose(int fd) { return ::close(fd); }

const NbdDeviceOps kRealOps = {
    .open = RealOpen,
    .ioctl = RealIoctl,
    .close = RealClose,
};

const NbdDeviceOps* g_ops = &kRealOps;

}  // namespace

const NbdDeviceOps& NbdDevice_Ops() { return *g_ops; }

const NbdDeviceOps* NbdDevice_SetOps(const NbdDeviceOps* ops) {
  const NbdDeviceOps* old = g_ops;
  // Null falls back to kRealOps, so g_ops is never null and NbdDevice_Ops can dereference it
  // unchecked.
  g_ops = ops != nullptr ? ops : &kRealOps;
  return old;
}
