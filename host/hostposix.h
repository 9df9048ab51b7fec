// Lock files beside a shared file and the reader/writer lock protocol built
// on them.
//
// A file that several processes, on this host or on hosts sharing the file
// system over NFS, may open is protected by small text files beside it,
// named by its lock base name B (its canonical path, or the temporary
// directory and the rest of a /dev/ path):
//
//   B.WRITELOCK  the one writer's lock-id line
//   B.READLOCK   one lock-id line per reader
//   B.TMP        the next content of B.READLOCK, renamed over it
//   B.MULTILOCK  the guard held for one reader lock, writer lock or
//                reader unlock
//
// A lock-id line is "%10d %s\n" (process id and host name) on a remote file
// system and "%10d\n" on a local one. A lock file only ever comes into being
// by hard-linking a fully written and synced private temporary to its name,
// so it is complete or absent, even after a power cut; the readers list
// only changes by a rename of a fully written and synced B.TMP under the
// guard. Only regular files of at most 256 KiB are read as lock files:
// anything else at a lock file's name (a fifo, a device, a directory, a
// symbolic link) is refused as an error, never opened for reading in a way
// that could block or read without end. Nothing is kept in memory between
// calls except, in flock mode, the descriptors that hold the flocks.
//
// Failures are appended to the pending message text (msg/msg.h) and
// answered as -1 or false; the stale-lock notices are posted at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Writes the lock base name B of `path` into `out` ("%s", cut to `size`):
// for a path beginning "/dev/", the temporary directory, a slash and the
// rest of the path; otherwise the canonical absolute path with every link,
// "." and ".." resolved, so that every path to a file locks the real file.
// A last component too long to take the lock files' suffixes (more than
// 245 bytes) is cut to its first 160 bytes and "~" and 16 hex digits of its
// hash. False (message appended) when the path cannot be resolved.
bool HostPosix_LockBaseName(const char* path, char* out, size_t size);

// True when the directory holding the lock base name `base` lies on a file
// system admitted for lock files (ext2/3/4, NFS and a few others, or a type
// named by "host.FSSupportLocking1".."3"); false with a message otherwise.
bool HostPosix_FSSupportsLocking(const char* base);

// Reads the first line of base + suffix: the holder's process id into *pid
// and its host name into `host` (room for 1000 bytes; empty when the line
// carries only a process id). 1 read; -1 failed (message appended).
int HostPosix_ReadLockFile(const char* base, const char* suffix, int* pid, char* host);

// Probes whether process `pid` exists (signal 0, as root when this process
// may become root). 0 when it exists; -1 otherwise with errno set: ESRCH
// means no such process, EPERM a process of another user.
int HostPosix_ProbeProcess(int pid);

// Creates the lock file base + suffix for this process, through a private
// temporary beside tempBase. `local` says the file system is local: the line
// then carries the process id only. A lock file of a dead process of this
// host is removed (notice posted) and the creation goes on; so is, on a
// local file system, one left empty or cut short by a power cut. 1 created (this
// process holds it now); 0 held by a live process or one on another host;
// -1 error (message appended). No temporary is left behind.
int HostPosix_CreateLockFile(const char* base, const char* suffix, const char* tempBase, bool local);

// HostPosix_CreateLockFile up to ten times, 50 ms apart, while it answers 0.
// 1 created; -1 error, or still held after all attempts ("Cannot obtain
// lock" appended).
int HostPosix_CreateLockFileRetry(const char* base, const char* suffix, const char* tempBase,
                                  bool local);

// Unlinks base + suffix. 1 removed; -1 failed (message appended).
int HostPosix_RemoveLockFile(const char* base, const char* suffix);

// Takes a reader lock (forRead nonzero) or the writer lock of `path`.
// `baseOut` (may be null) receives the lock base name B as soon as it is
// known, and stays empty in flock mode ("host.useFlock"). 1 held by this
// process; 0 locked by others (a live writer or reader, or one on another
// host); -1 error (messages appended).
int HostPosix_Lock(const char* path, int forRead, char* baseOut, size_t baseOutSize);

// Gives back the lock that HostPosix_Lock took with the same path and
// forRead. 1 released; -1 error (messages appended).
int HostPosix_Unlock(const char* path, int forRead, char* baseOut, size_t baseOutSize);

// One process named by a lock file of a file.
struct HostPosixLockHolder {
  int pid;
  std::string host;  // empty for a line that carries only a process id
  bool writer;       // named by B.WRITELOCK, else listed in B.READLOCK
  bool gone;         // a process of this host that no longer exists (a stale line)
};

// The processes the lock files of `path` name, the writer first. Reads only:
// takes no lock and removes nothing, so what it answers may be out of date
// at once. In flock mode ("host.useFlock") there are no lock files and the
// answer is empty. False (message appended) when the path cannot be resolved.
bool HostPosix_LockHolders(const char* path, std::vector<HostPosixLockHolder>* holders);
