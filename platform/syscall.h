// The one table of system calls. Every module reaches the operating system
// through g_sys, never directly, so that a test can replace a single entry
// (fail the third pwrite with ENOSPC, make link report EEXIST once, make
// statfs answer NFS on a local disk) and restore it afterwards.
//
// Contract of every entry: it behaves as the POSIX or Linux call of the same
// name, answering as that call does (-1 or null with errno set on failure)
// unless its line below says otherwise. Replacements must keep that
// contract; a replacement that fails sets errno.
//
// The table is process-wide. A server's connection threads and the
// whole-disk operations' helper threads call through it; tests replace
// entries only while no such thread runs.
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

// X(name, return type, parameter list): one line per entry, in table order.
#define PELNIX_SYSCALLS(X)                                                                  \
  /* Files. open always adds O_CLOEXEC: no descriptor leaks into a child. */                \
  X(open, int, (const char* path, int flags, mode_t mode))                                  \
  X(close, int, (int fd))                                                                   \
  X(read, ssize_t, (int fd, void* buf, size_t count))                                       \
  X(write, ssize_t, (int fd, const void* buf, size_t count))                                \
  X(pread, ssize_t, (int fd, void* buf, size_t count, off_t offset))                        \
  X(pwrite, ssize_t, (int fd, const void* buf, size_t count, off_t offset))                 \
  X(fsync, int, (int fd))                                                                   \
  X(fdatasync, int, (int fd))                                                               \
  X(fstat, int, (int fd, struct stat* st))                                                  \
  X(stat, int, (const char* path, struct stat* st))                                         \
  X(lstat, int, (const char* path, struct stat* st))                                        \
  X(statfs, int, (const char* path, struct statfs* st))                                     \
  X(fstatfs, int, (int fd, struct statfs* st))                                              \
  X(ftruncate, int, (int fd, off_t length))                                                 \
  /* lseek, for SEEK_DATA and SEEK_HOLE: where a sparse file's data lies. */                \
  X(lseek, off_t, (int fd, off_t offset, int whence))                                       \
  /* posix_fallocate, answering 0, or -1 with errno set (not the error number). */          \
  X(fallocate, int, (int fd, off_t offset, off_t length))                                   \
  X(access, int, (const char* path, int mode))                                              \
  X(link, int, (const char* oldpath, const char* newpath))                                  \
  /* linkat, for a file made with O_TMPFILE: its /proc/self/fd name, or AT_EMPTY_PATH. */     \
  X(linkat, int, (int olddirfd, const char* oldpath, int newdirfd, const char* newpath,      \
                  int flags))                                                               \
  X(rename, int, (const char* oldpath, const char* newpath))                                \
  X(unlink, int, (const char* path))                                                        \
  X(mkdir, int, (const char* path, mode_t mode))                                            \
  X(rmdir, int, (const char* path))                                                         \
  X(chmod, int, (const char* path, mode_t mode))                                            \
  X(fchmod, int, (int fd, mode_t mode))                                                     \
  X(fchown, int, (int fd, uid_t owner, gid_t group))                                        \
  /* realpath with a null buffer: a malloc'd answer the caller frees. */                    \
  X(realpath, char*, (const char* path, char* resolved))                                    \
  X(readlink, ssize_t, (const char* path, char* buf, size_t size))                          \
  X(getcwd, char*, (char* buf, size_t size))                                                \
  /* mkstemp opens with O_CLOEXEC too. */                                                   \
  X(mkstemp, int, (char* templ))                                                            \
  X(flock, int, (int fd, int operation))                                                    \
  X(fcntl, int, (int fd, int cmd, long arg))                                                \
  X(dup2, int, (int oldfd, int newfd))                                                      \
  /* isatty answers 1 for a terminal and 0 otherwise, with errno set. */                    \
  X(isatty, int, (int fd))                                                                  \
  X(pipe2, int, (int fds[2], int flags))                                                    \
  X(opendir, DIR*, (const char* path))                                                      \
  X(readdir, struct dirent*, (DIR * dir))                                                   \
  X(closedir, int, (DIR * dir))                                                             \
  /* Processes, users and the host. */                                                      \
  X(fork, pid_t, (void))                                                                    \
  X(waitpid, pid_t, (pid_t pid, int* status, int options))                                  \
  X(kill, int, (pid_t pid, int sig))                                                        \
  X(sigaction, int, (int sig, const struct sigaction* act, struct sigaction* old))          \
  X(getpid, pid_t, (void))                                                                  \
  X(getuid, uid_t, (void))                                                                  \
  X(geteuid, uid_t, (void))                                                                 \
  X(seteuid, int, (uid_t uid))                                                              \
  X(uname, int, (struct utsname * buf))                                                     \
  X(gethostname, int, (char* name, size_t size))                                            \
  X(getpwuid, struct passwd*, (uid_t uid))                                                  \
  X(getpwnam, struct passwd*, (const char* name))                                           \
  X(getenv, char*, (const char* name))                                                      \
  X(nanosleep, int, (const struct timespec* req, struct timespec* rem))                     \
  X(clock_gettime, int, (clockid_t clock, struct timespec* ts))                             \
  /* Sockets. */                                                                            \
  X(socket, int, (int domain, int type, int protocol))                                      \
  X(bind, int, (int fd, const struct sockaddr* addr, socklen_t len))                        \
  X(listen, int, (int fd, int backlog))                                                     \
  X(accept4, int, (int fd, struct sockaddr* addr, socklen_t* len, int flags))               \
  X(connect, int, (int fd, const struct sockaddr* addr, socklen_t len))                     \
  X(setsockopt, int, (int fd, int level, int name, const void* value, socklen_t len))       \
  X(getsockname, int, (int fd, struct sockaddr* addr, socklen_t* len))                      \
  X(getpeername, int, (int fd, struct sockaddr* addr, socklen_t* len))                      \
  X(send, ssize_t, (int fd, const void* buf, size_t count, int flags))                      \
  X(recv, ssize_t, (int fd, void* buf, size_t count, int flags))                            \
  X(poll, int, (struct pollfd * fds, nfds_t count, int timeout))                            \
  X(sendfile, ssize_t, (int outfd, int infd, off_t* offset, size_t count))                  \
  X(splice, ssize_t, (int infd, off_t* inoff, int outfd, off_t* outoff, size_t count,       \
                      unsigned int flags))                                                  \
  /* getaddrinfo answers its own error codes (EAI_*), as the call does. */                  \
  X(getaddrinfo, int, (const char* node, const char* service, const struct addrinfo* hints, \
                       struct addrinfo** res))                                              \
  X(freeaddrinfo, void, (struct addrinfo * res))                                            \
  X(getservbyname_r, int, (const char* name, const char* proto, struct servent* result,     \
                           char* buf, size_t buflen, struct servent** out))                 \
  /* Devices: the request's argument is a number or an address. */                          \
  X(ioctl, int, (int fd, unsigned long request, uintptr_t arg))                             \
  /* The calling thread's signal mask, answering 0, or -1 with errno set. */                \
  X(pthread_sigmask, int, (int how, const sigset_t* set, sigset_t* old))                    \
  /* A new thread running start(arg), answering 0, or -1 with errno set. */                 \
  X(pthread_create, int, (pthread_t * thread, void* (*start)(void*), void* arg))            \
  X(sigtimedwait, int, (const sigset_t* set, siginfo_t* info,                               \
                        const struct timespec* timeout))                                    \
  X(getsockopt, int, (int fd, int level, int name, void* value, socklen_t* len))           \
  /* Starts (SYNC_FILE_RANGE_WRITE) or waits for writeback of a file's range. */            \
  X(sync_file_range, int, (int fd, off_t offset, off_t nbytes, unsigned int flags))         \
  X(copy_file_range, ssize_t, (int infd, off_t* inoff, int outfd, off_t* outoff, size_t count, \
                               unsigned int flags))                                         \
  /* A descriptor that reads the signals in `mask` (blocked by the caller). */               \
  X(signalfd, int, (int fd, const sigset_t* mask, int flags))                                \
  X(shutdown, int, (int fd, int how))                                                        \
  /* umask answers the previous mask; it cannot fail. */                                     \
  X(umask, mode_t, (mode_t mask))                                                            \
  X(setsid, pid_t, (void))                                                                   \
  X(socketpair, int, (int domain, int type, int protocol, int fds[2]))                      \
  /* Closes every descriptor from first to last. */                                         \
  X(close_range, int, (unsigned int first, unsigned int last, int flags))                   \
  /* Ends the process at once: no exit handlers, no stdio flush. */                         \
  X(_exit, void, (int status))                                                               \
  /* Memory maps: a device's shared records, buffers, views of files. */                    \
  X(mmap, void*, (void* addr, size_t length, int prot, int flags, int fd, off_t offset))   \
  X(munmap, int, (void* addr, size_t length))                                               \
  X(madvise, int, (void* addr, size_t length, int advice))                                  \
  X(mincore, int, (void* addr, size_t length, unsigned char* vec))                          \
  /* A read with flags (RWF_NOWAIT: only what the page cache holds). */                     \
  X(preadv2, ssize_t, (int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags)) \
  /* Running another program, and the process's place among its relatives. */              \
  X(execve, int, (const char* path, char* const argv[], char* const envp[]))                \
  X(getppid, pid_t, (void))                                                                 \
  /* prctl with one argument (PR_SET_PDEATHSIG and the like). */                            \
  X(prctl, int, (int option, unsigned long arg))                                            \
  /* mkdtemp: a new directory of mode 0700, its name made from the template. */             \
  X(mkdtemp, char*, (char* templ))                                                          \
  X(unsetenv, int, (const char* name))

struct SyscallTable {
#define PELNIX_SYSCALL_SLOT(name, ret, params) ret(*name) params;
  PELNIX_SYSCALLS(PELNIX_SYSCALL_SLOT)
#undef PELNIX_SYSCALL_SLOT
};

// The entries in use. They start out as the real calls.
extern SyscallTable g_sys;

// The real calls, for replacements that wrap them.
const SyscallTable& Syscall_Defaults();

// Puts the real call back into the entry named `name`; every entry when
// `name` is null. Answers false (and changes nothing) for an unknown name.
bool Syscall_Reset(const char* name);

// The entries by position, for tests that check every entry: the number of
// entries, the name of entry `i` (null past the end), and whether entry `i`
// holds its real call.
int Syscall_Count();
const char* Syscall_Name(int i);
bool Syscall_IsDefault(int i);
