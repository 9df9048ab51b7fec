// The system-call table and its defaults.
//
// Most defaults are the calls themselves. A few are adapted so that the
// table has one fixed signature per entry (open, fcntl and ioctl take no
// variable arguments) or a safer default (close-on-exec descriptors).
#include "platform/syscall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps two tables of function pointers: the constant kDefaults with the real calls, and g_sys, a
// writable copy that callers go through. Syscall_Reset copies entries from the first back into the
// second, and Syscall_IsDefault compares the two. The small adapters bring calls with variable
// arguments, or with another way of reporting errors, into the table's fixed shape. kSlots is
// generated from the same list as the struct, so the functions that work by name or position stay
// in step with it.
int PosixOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }

// posix_fallocate returns its error number and does not set errno. Moving the number there lets
// callers test for -1 as elsewhere: a full disk gives -1 with errno ENOSPC.
int PosixFallocate(int fd, off_t offset, off_t length) {
  int err = ::posix_fallocate(fd, offset, length);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

// Converts the returned error number into errno, as PosixFallocate does.
int PosixSigmask(int how, const sigset_t* set, sigset_t* old) {
  int err = ::pthread_sigmask(how, set, old);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

// The null attributes make the thread joinable, so its creator has to join or detach it.
int PosixThreadCreate(pthread_t* thread, void* (*start)(void*), void* arg) {
  int err = ::pthread_create(thread, nullptr, start, arg);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

char* PosixRealpath(const char* path, char* resolved) { return ::realpath(path, resolved); }

// The name is written into `templ` itself, so it must be a writable buffer ending in XXXXXX.
int PosixMkstemp(char* templ) { return ::mkostemp(templ, O_CLOEXEC); }

// Commands without an argument, such as F_GETFD, ignore `arg`. For those that take an address, a
// long is wide enough on Linux to carry the pointer.
int PosixFcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }

pid_t PosixFork() { return ::fork(); }

char* PosixGetenv(const char* name) { return ::getenv(name); }

// prctl is variadic, so the unused arguments are passed as full-width zeros; some options fail
// with EINVAL when these are not zero.
int PosixPrctl(int option, unsigned long arg) { return ::prctl(option, arg, 0UL, 0UL, 0UL); }

// The flag is set as the pair is created, leaving no moment in which a fork and exec on another
// thread could inherit the descriptors.
int PosixSocketpair(int domain, int type, int protocol, int fds[2]) {
  return ::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds);
}

int PosixIoctl(int fd, unsigned long request, uintptr_t arg) { return ::ioctl(fd, request, arg); }

// Designated initialisers have to follow the order of PELNIX_SYSCALLS. An entry added there but
// not here would be a null pointer, which the size check below does not notice.
const SyscallTable kDefaults = {
    .open = PosixOpen,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fsync = ::fsync,
    .fdatasync = ::fdatasync,
    .fstat = ::fstat,
    .stat = ::stat,
    .lstat = ::lstat,
    .statfs = ::statfs,
    .fstatfs = ::fstatfs,
    .ftruncate = ::ftruncate,
    .lseek = ::lseek,
    .fallocate = PosixFallocate,
    .access = ::access,
    .link = ::link,
    .linkat = ::linkat,
    .rename = ::rename,
    .unlink = ::unlink,
    .mkdir = ::mkdir,
    .rmdir = ::rmdir,
    .chmod = ::chmod,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .realpath = PosixRealpath,
    .readlink = ::readlink,
    .getcwd = ::getcwd,
    .mkstemp = PosixMkstemp,
    .flock = ::flock,
    .fcntl = PosixFcntl,
    .dup2 = ::dup2,
    .isatty = ::isatty,
    .pipe2 = ::pipe2,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .fork = PosixFork,
    .waitpid = ::waitpid,
    .kill = ::kill,
    .sigaction = ::sigaction,
    .getpid = ::getpid,
    .getuid = ::getuid,
    .geteuid = ::geteuid,
    .seteuid = ::seteuid,
    .uname = ::uname,
    .gethostname = ::gethostname,
    .getpwuid = ::getpwuid,
    .getpwnam = ::getpwnam,
    .getenv = PosixGetenv,
    .nanosleep = ::nanosleep,
    .clock_gettime = ::clock_gettime,
    .socket = ::socket,
    .bind = ::bind,
    .listen = ::listen,
    .accept4 = ::accept4,
    .connect = ::connect,
    .setsockopt = ::setsockopt,
    .getsockname = ::getsockname,
    .getpeername = ::getpeername,
    .send = ::send,
    .recv = ::recv,
    .poll = ::poll,
    .sendfile = ::sendfile,
    .splice = ::splice,
    .getaddrinfo = ::getaddrinfo,
    .freeaddrinfo = ::freeaddrinfo,
    .getservbyname_r = ::getservbyname_r,
    .ioctl = PosixIoctl,
    .pthread_sigmask = PosixSigmask,
    .pthread_create = PosixThreadCreate,
    .sigtimedwait = ::sigtimedwait,
    .getsockopt = ::getsockopt,
    .sync_file_range = ::sync_file_range,
    .copy_file_range = ::copy_file_range,
    .signalfd = ::signalfd,
    .shutdown = ::shutdown,
    .umask = ::umask,
    .setsid = ::setsid,
    .socketpair = PosixSocketpair,
    .close_range = ::close_range,
    ._exit = ::_exit,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .madvise = ::madvise,
    .mincore = ::mincore,
    .preadv2 = ::preadv2,
    .execve = ::execve,
    .getppid = ::getppid,
    .prctl = PosixPrctl,
    .mkdtemp = ::mkdtemp,
    .unsetenv = ::unsetenv,
};

// Name and position of every entry, made from the same list as the table.
struct SlotName {
  const char* name;
  size_t offset;
};
// A slot's index is its place in the list: open is 0 and close is 1, at offset 8 where pointers
// take 8 bytes.
const SlotName kSlots[] = {
#define PELNIX_SYSCALL_NAME(name, ret, params) {#name, offsetof(SyscallTable, name)},
    PELNIX_SYSCALLS(PELNIX_SYSCALL_NAME)
#undef PELNIX_SYSCALL_NAME
};
constexpr int kSlotCount = sizeof kSlots / sizeof kSlots[0];

// Every entry is a function pointer of the same size; an entry is copied or
// compared as its bytes, which needs no knowledge of its type.
static_assert(sizeof(SyscallTable) == kSlotCount * sizeof(void (*)()), "one pointer per entry");

// Drops const so that one helper serves both tables. Write only through an address taken from
// g_sys: kDefaults is a const object, and changing it is undefined.
void* SlotAddress(const SyscallTable& table, int i) {
  return const_cast<char*>(reinterpret_cast<const char*>(&table)) + kSlots[i].offset;
}

}  // namespace

SyscallTable g_sys = kDefaults;

const SyscallTable& Syscall_Defaults() { return kDefaults; }

bool Syscall_Reset(const char* name) {
  if (name == nullptr) {
    g_sys = kDefaults;
    return true;
  }
  for (int i = 0; i < kSlotCount; i++) {
    if (std::strcmp(kSlots[i].name, name) == 0) {
      // Copies the bytes of one pointer, so the other entries keep their replacements.
      std::memcpy(SlotAddress(g_sys, i), SlotAddress(kDefaults, i), sizeof(void (*)()));
      return true;
    }
  }
  return false;
}

int Syscall_Count() { return kSlotCount; }

const char* Syscall_Name(int i) { return i >= 0 && i < kSlotCount ? kSlots[i].name : nullptr; }

// False also answers a position out of range, so bound a loop by Syscall_Count. A replacement that
// merely forwards to the real call still counts as replaced, because the addresses differ.
bool Syscall_IsDefault(int i) {
  if (i < 0 || i >= kSlotCount) return false;
  return std::memcmp(SlotAddress(g_sys, i), SlotAddress(kDefaults, i), sizeof(void (*)())) == 0;
}
