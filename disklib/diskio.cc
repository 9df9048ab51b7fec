// Default file calls of the disk library.
#include "disklib/diskio.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Opening adds O_CLOEXEC, so descriptors do not survive an exec; the constant table both
// initialises g_diskIo and restores every entry on reset.
int PosixOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }

const DiskIoOps kPosixOps = {
    .open = PosixOpen,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fstat = ::fstat,
    .fsync = ::fsync,
};

}  // namespace

DiskIoOps g_diskIo = kPosixOps;

void DiskIo_Reset() { g_diskIo = kPosixOps; }
