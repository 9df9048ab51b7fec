// Pieces shared by the lock-file module and the lock protocol; not part of
// the host library's interface.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

#include "platform/unique_fd.h"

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

// No lock file is longer than this: a readers list of 256 KiB names some
// 20,000 readers. Longer ones are refused, never read into memory.
inline constexpr size_t kMaxLockFileBytes = 256 * 1024;

// What ReadLockBytes answers besides 0 and system error numbers (which are
// positive): something other than a regular file stands at the lock name (a
// fifo, a device, a directory, a symbolic link), or the file is longer than
// kMaxLockFileBytes.
inline constexpr int kLockNotRegular = -1;
inline constexpr int kLockTooLarge = -2;

// Reads lock file `name` into *bytes: its first line with the newline when
// `firstLine` (at most 999 bytes), else all of it. The file is never opened
// when it is not a regular file, and opened without blocking and without
// following a link, so that a fifo or link planted at the name (or put
// there between the look and the open) is refused instead of holding the
// reader for ever or feeding it without end. *atEnd tells whether the read
// reached the end of the file; *st receives the file's status. 0 read;
// else a system error number (ENOENT: no such file), kLockNotRegular or
// kLockTooLarge.
int ReadLockBytes(const std::string& name, bool firstLine, std::string* bytes, bool* atEnd, struct stat* st);

// Appends the refusal of lock file `name` for kLockNotRegular and
// kLockTooLarge and answers true; answers false, appending nothing, for a
// system error number (the caller names the call that failed).
bool AppendLockRefusal(const std::string& name, int err);

// Makes the written private file `fd` stable and closes it, so that a name
// linked or renamed to it holds all of it after a power cut. False with
// errno set; the descriptor is closed either way.
bool SyncAndClose(UniqueFd& fd);

// The first line of a lock file as read, with the identity of the file it
// came from.
struct LockFileSeen {
  int pid = 0;
  std::string host;   // empty when the line has no host name
  std::string bytes;  // the first line as read, at most 999 bytes
  dev_t dev = 0;
  ino_t ino = 0;
  // The file ended inside a lock-id line: empty, or the beginning of one
  // without its newline. No live holder leaves such a file (a lock file only
  // comes into being as a second name of a whole, synced temporary); a
  // power cut that lost what was not yet on disk does, and on a local file
  // system it ended the holder too.
  bool cut = false;
  struct timespec mtime {};  // when the file was last written
  std::string heldKey;       // its key among the locks this process holds
};

// Whether a file last written at `mtime` was written before this machine
// last booted: the boot time is the real-time clock less the time since
// boot. False when the clocks cannot be read.
bool WrittenBeforeBoot(const struct timespec& mtime);

// The locks this process holds, so that a lock file naming this process's
// own id can be told from one that an earlier process of the same id left
// behind (ids repeat, across boots above all). A lock file is known by its
// file's identity, a reader lock by its lock base name.
std::string HeldFileKey(const struct stat& st);
std::string HeldReaderKey(const std::string& base);
void NoteHeld(const std::string& key);
void NoteReleased(const std::string& key);
bool IsHeld(const std::string& key);

// Scans a lock-id line as "%d %s": a process id and an optional host word.
// False when the line does not begin with a number that fits an int.
bool ParseLockLine(const char* line, int* pid, std::string* host);

// Reads and scans the first line of `name` without appending anything: 1
// read; 0 badly formatted; -1 the file could not be read (*err holds what
// ReadLockBytes answered).
int ReadFirstLine(const std::string& name, LockFileSeen* seen, int* err);

// Reads the first line of lock file `name`. 1 read (also a file cut short,
// when `cutIsStale`: seen->cut tells); 0 the file does not exist and
// `quietIfMissing` is set (nothing appended); -1 failed (message appended).
int ReadLockFileSeen(const std::string& name, LockFileSeen* seen, bool quietIfMissing, bool cutIsStale);

// Removes the private temporaries beside `base` of processes of this host
// that no longer exist (left by a process killed in the middle of a
// creation). Names of other hosts are never touched.
void SweepDeadTemporaries(const char* base);

}  // namespace hostposix
