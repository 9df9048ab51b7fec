// The file calls of the disk library, routed through one table so that a
// test can wrap them: fail the N-th write with ENOSPC or EIO, make a read
// short, or stop the process at a chosen write to simulate a crash.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct DiskIoOps {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*fstat)(int fd, struct stat* st);
  int (*fsync)(int fd);
};

// The table in use; starts out holding the POSIX calls. Tests replace
// entries and put the defaults back with DiskIo_Reset.
extern DiskIoOps g_diskIo;
void DiskIo_Reset();
