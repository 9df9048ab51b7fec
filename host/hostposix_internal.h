// Pieces shared by the lock-file module and the lock protocol; not part of
// the host library's interface.
#pragma once

#include <sys/types.h>

#include <string>

namespace hostposix {

// Lock files, their names and the lines read from them are held in buffers
// of this size: at most 999 characters.
inline constexpr size_t kNameSize = 1000;

// base + suffix, cut to 999 characters as the buffers of the lock protocol
// cut it.
std::string JoinName(const char* base, const char* suffix);

// A private name beside `base` that no other process on any host can
// choose: "<base>.t<pid, 5 digits at least>.<host name>", with a random
// "r<16 hex digits>" in place of the host name on a machine without one.
// Empty when the name would not fit in 999 characters.
std::string PrivateName(const std::string& base);

// Creates `name` for writing with mode 0444, exclusively and without ever
// following a symbolic link planted at the name. A leftover of the same name
// is removed first: callers only use names no other process may be writing
// (their own private names, or B.TMP under the guard). A descriptor, or -1
// with errno set.
int CreateExclusive(const std::string& name);

// The first line of a lock file as read, with the identity of the file it
// came from.
struct LockFileSeen {
  int pid = 0;
  std::string host;   // empty when the line has no host name
  std::string bytes;  // the first line as read, at most 999 bytes
  dev_t dev = 0;
  ino_t ino = 0;
};

// Scans a lock-id line as "%d %s": a process id and an optional host word.
// False when the line does not begin with a number that fits an int.
bool ParseLockLine(const char* line, int* pid, std::string* host);

// Reads and scans the first line of `name` without appending anything: 1
// read; 0 badly formatted; -1 the file could not be read (*err holds the
// error number).
int ReadFirstLine(const std::string& name, LockFileSeen* seen, int* err);

// Reads the first line of lock file `name`. 1 read; 0 the file does not
// exist and `quietIfMissing` is set (nothing appended); -1 failed (message
// appended).
int ReadLockFileSeen(const std::string& name, LockFileSeen* seen, bool quietIfMissing);

// Removes the private temporaries beside `base` of processes of this host
// that no longer exist (left by a process killed in the middle of a
// creation). Names of other hosts are never touched.
void SweepDeadTemporaries(const char* base);

}  // namespace hostposix
