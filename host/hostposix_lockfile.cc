// Lock files: their base names, the file systems that may hold them,
// reading one, creating one atomically (a fully written private temporary
// hard-linked to the lock name), recognising and removing a stale one, and
// removing one.
//
// Sharing rests on three rules. A lock file is complete or absent: it only
// comes into being as the second name of a temporary that was written,
// synced and closed, so that not even a power cut leaves it empty. (One
// found empty or cut short on a local file system all the same, written by
// an older version or on a file system that lost unsynced data, names no
// live holder and is removed as a stale lock is.) A private name is private on every host: it
// carries this host's name as well as the process id, because process ids
// repeat between hosts.
// A stale lock is removed only if it is still the very file that was judged
// stale: it is first renamed to a private name, so that exactly one process
// takes it, and what was taken is checked before it is unlinked.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "host/hostposix_internal.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace hostposix {

namespace {

// A round of the creation loop ends with a link attempt. Each further round
// needs another process to have removed the lock file in the meantime (it
// was stale, or its holder gave it back), so the loop ends in practice;
// this bound only stops a livelock, answering "held".
constexpr int kMaxCreateRounds = 1000;

// The host name as it may stand in a file name, or null.
const char* HostForNames() {
  const char* host = Hostinfo_HostName();
  if (host == nullptr || host[0] == '\0' || strchr(host, '/') != nullptr) return nullptr;
  return host;
}

uint64_t RandomBits() {
  uint64_t bits = 0;
  UniqueFd fd(g_sys.open("/dev/urandom", O_RDONLY, 0));
  if (fd.valid() && g_sys.read(fd.get(), &bits, sizeof bits) == static_cast<ssize_t>(sizeof bits)) return bits;
  struct timespec ts {};
  (void)g_sys.clock_gettime(CLOCK_REALTIME, &ts);
  static uint64_t counter = 0;
  return (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
         (static_cast<uint64_t>(g_sys.getpid()) << 40) ^ ++counter;
}

std::string ErrnoText(int err) { return Msg_ErrNumString(err); }

// Only processes of a stale lock's own host judge it stale, so removals of
// stale locks are serialised among the processes of one host by a flock on
// this host-wide file. A flock dies with its process: the mutex never goes
// stale itself. Without it, two processes that judged the same lock stale
// could remove it one after the other, the second removing the fresh lock
// that the first had linked in its place.
constexpr char kStaleRemovalMutex[] = "/tmp/.pelnix-stale-lock-removal";

// How long a removal waits for another process of this host to finish its
// own: 300 rounds of 10 ms.
constexpr int kMutexRounds = 300;

// Holds the host's stale-removal mutex for its lifetime. held() is false
// when it is busy throughout the wait; when the file cannot be had at all
// (an unwritable /tmp) it counts as held and removals go unserialised.
class StaleRemovalMutex {
 public:
  StaleRemovalMutex() {
    fd_.reset(g_sys.open(kStaleRemovalMutex, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (fd_.valid()) {
      (void)g_sys.fchmod(fd_.get(), 0644);  // whatever the umask: every user must open it
    } else {
      fd_.reset(g_sys.open(kStaleRemovalMutex, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    }
    struct stat st {};
    if (!fd_.valid() || g_sys.fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    for (int round = 0; round < kMutexRounds; ++round) {
      if (g_sys.flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      struct timespec pause = {0, 10 * 1000 * 1000};
      (void)g_sys.nanosleep(&pause, nullptr);
    }
    busy_ = true;
  }
  ~StaleRemovalMutex() {
    if (locked_) (void)g_sys.flock(fd_.get(), LOCK_UN);
  }
  StaleRemovalMutex(const StaleRemovalMutex&) = delete;
  StaleRemovalMutex& operator=(const StaleRemovalMutex&) = delete;
  bool held() const { return !busy_; }

 private:
  UniqueFd fd_;
  bool locked_ = false;
  bool busy_ = false;
};

// RemoveStale found another removal of this host busy throughout its wait.
constexpr int kRemovalBusy = 2;

// Removes the stale lock file `lockName` if it is still the file `seen`
// was read from. 1 removed or already gone; 0 another file stands there now
// (nothing removed); kRemovalBusy; -1 error (message appended).
int RemoveStale(const std::string& lockName, const LockFileSeen& seen) {
  StaleRemovalMutex mutex;
  if (!mutex.held()) return kRemovalBusy;
  // Looked at anew under the mutex (over NFS an open looks the name up
  // again): an earlier removal may have replaced it meanwhile. From here on
  // nothing can change the name: the holder is dead, every other remover
  // waits for the mutex, and a link cannot replace an existing name.
  LockFileSeen now;
  int read = ReadLockFileSeen(lockName, &now, true, true);
  if (read == 0) return 1;
  if (read < 0) return -1;
  if (now.dev != seen.dev || now.ino != seen.ino || now.bytes != seen.bytes) return 0;
  std::string claim = PrivateName(lockName);
  if (claim.empty()) {
    Msg_Append("msg.hostPosix.staleRemoveFailed", "Failed to remove stale lock file %s: %s\n", lockName.c_str(),
               ErrnoText(ENAMETOOLONG).c_str());
    return -1;
  }
  (void)g_sys.unlink(claim.c_str());
  // The rename hands the file at the lock name to exactly one process.
  struct stat st {};
  if (g_sys.rename(lockName.c_str(), claim.c_str()) != 0) {
    int err = errno;
    // Over NFS a retried rename whose first reply was lost reports ENOENT
    // although it moved the file: the claim's presence tells.
    if (err != ENOENT || g_sys.lstat(claim.c_str(), &st) != 0) {
      if (err == ENOENT) return 1;  // removed by a process outside the mutex
      Msg_Append("msg.hostPosix.staleRemoveFailed", "Failed to remove stale lock file %s: %s\n", lockName.c_str(),
                 ErrnoText(err).c_str());
      return -1;
    }
  }
  // What the rename took is checked once more before it goes: should a
  // process of this host have gone round the mutex (one whose /tmp is not
  // this one), a fresh lock taken by mistake is given back to its name.
  LockFileSeen taken;
  bool isStale = ReadLockFileSeen(claim, &taken, true, true) == 1 && taken.dev == seen.dev && taken.ino == seen.ino &&
                 taken.bytes == seen.bytes;
  if (!isStale) {
    if (g_sys.link(claim.c_str(), lockName.c_str()) == 0) (void)g_sys.unlink(claim.c_str());
    return 0;
  }
  Msg_Post(MSG_WARNING, "msg.hostPosix.staleLock",
           "It appears that a previous instance of Pelnix\nhas exited abnormally without removing lock file\n%s.  "
           "It will be\nremoved automatically.\n",
           lockName.c_str());
  if (g_sys.unlink(claim.c_str()) != 0) {
    Msg_Append("msg.hostPosix.removeTempFailed", "Failed to unlink temporary file %s: %s\n", claim.c_str(),
               Msg_ErrString());
  }
  return 1;
}

// Writes `line` into the open temporary and closes it. False with the
// message appended.
bool WriteTemporary(UniqueFd& fd, const std::string& line, const std::string& lockName) {
  ssize_t n = g_sys.write(fd.get(), line.data(), line.size());
  int err = n < 0 ? errno : EIO;
  // Synced before the link: after a power cut the lock name never stands
  // for a file whose line was lost. (Over NFS the close alone commits the
  // data; a failure there would leave an empty lock file for others.) The
  // directory is not synced after the link: a name that a power cut loses
  // belonged to a holder that the power cut ended, and an NFS server makes
  // a link stable before it answers.
  if (n == static_cast<ssize_t>(line.size())) {
    if (SyncAndClose(fd)) return true;
    err = errno;
  }
  Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to write to lock file %s: %s\n", lockName.c_str(),
             ErrnoText(err).c_str());
  return false;
}

// Whether a lock file of this host's names a holder that cannot be alive
// whatever the probe says, because process ids repeat: this process's own
// id on a file this process did not make, or (on a local file system,
// whose holders all ran on this machine) any id on a file written before
// the machine last booted.
bool IsStaleOfThisHost(const LockFileSeen& seen, bool local) {
  if (local && WrittenBeforeBoot(seen.mtime)) return true;
  return seen.pid == static_cast<int>(g_sys.getpid()) && !IsHeld(seen.heldKey);
}

// The link loop of a creation, with the temporary written. 1, 0 or -1 as
// HostPosix_CreateLockFile answers.
int LinkLockFile(const std::string& tempName, const std::string& lockName, const std::string& myHost) {
  for (int round = 0; round < kMaxCreateRounds; ++round) {
    int linked = g_sys.link(tempName.c_str(), lockName.c_str());
    int err = errno;
    // Over NFS link can report failure although it succeeded (the reply of
    // a retried request was lost): a link count of 2 means it did.
    struct stat st {};
    const bool haveStat = g_sys.lstat(tempName.c_str(), &st) == 0;
    if (linked == 0 || (haveStat && st.st_nlink == 2)) {
      if (haveStat) NoteHeld(HeldFileKey(st));
      return 1;
    }
    if (err != EEXIST) {
      Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to create lock file %s: %s\n", lockName.c_str(),
                 ErrnoText(err).c_str());
      return -1;
    }
    // A file cut short on a local file system names no holder that could
    // still be alive: every holder is of this host, and what cut the file
    // (a power cut) ended them all. On a remote one a holder of another
    // host may live on, so there such a file is judged by what it says.
    const bool cutIsStale = myHost.empty();
    LockFileSeen seen;
    int read = ReadLockFileSeen(lockName, &seen, true, cutIsStale);
    if (read == 0) continue;  // its holder gave it back since the link
    if (read < 0) return -1;
    if (!(cutIsStale && seen.cut)) {
      if (seen.pid < 0) {
        Msg_Append("msg.hostPosix.lockReadFailed", "Bad pid in lock file %s.\n", lockName.c_str());
        return -1;
      }
      // A holder on another host cannot be probed and always counts as live.
      if (seen.host != myHost) return 0;
      if (!IsStaleOfThisHost(seen, myHost.empty())) {
        if (HostPosix_ProbeProcess(seen.pid) == 0) return 0;
        if (errno != ESRCH) {
          Msg_Append("msg.hostPosix.badPID", "Failed to kill(0) pid %d: %s\n", seen.pid, Msg_ErrString());
          return -1;
        }
      }
    }
    int removed = RemoveStale(lockName, seen);
    if (removed < 0) return -1;
    if (removed == kRemovalBusy) return 0;
  }
  return 0;
}

}  // namespace

bool WrittenBeforeBoot(const struct timespec& mtime) {
  struct timespec now {}, sinceBoot {};
  if (g_sys.clock_gettime(CLOCK_REALTIME, &now) != 0 || g_sys.clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
    return false;
  }
  // A lock file is written some time after boot, never in its first
  // second: the second of rounding left in the difference does not matter.
  int64_t bootNs = (int64_t{now.tv_sec} - sinceBoot.tv_sec) * 1000000000 + (now.tv_nsec - sinceBoot.tv_nsec);
  int64_t writtenNs = int64_t{mtime.tv_sec} * 1000000000 + mtime.tv_nsec;
  return writtenNs < bootNs;
}

namespace {

// The registry of held locks. Each entry records the process that took it:
// a forked child inherits the table but holds none of its parent's locks.
struct HeldLock {
  std::string key;
  pid_t owner;
};

std::mutex g_heldMutex;
std::vector<HeldLock>& HeldLocks() {
  static std::vector<HeldLock> held;
  return held;
}

}  // namespace

std::string HeldFileKey(const struct stat& st) {
  // The time of its writing tells a file from a later one that reuses its
  // inode number (after the name was unlinked by another hand); linking
  // and unlinking names leave it alone.
  return "file:" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string HeldReaderKey(const std::string& base) { return "reader:" + base; }

void NoteHeld(const std::string& key) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  HeldLocks().push_back({key, g_sys.getpid()});
}

void NoteReleased(const std::string& key) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  auto& held = HeldLocks();
  const pid_t self = g_sys.getpid();
  for (size_t i = held.size(); i-- > 0;) {
    if (held[i].key == key && held[i].owner == self) {
      held.erase(held.begin() + static_cast<long>(i));
      return;
    }
  }
}

bool IsHeld(const std::string& key) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  const pid_t self = g_sys.getpid();
  for (const HeldLock& h : HeldLocks()) {
    if (h.key == key && h.owner == self) return true;
  }
  return false;
}

std::string JoinName(const char* base, const char* suffix) {
  char buf[kNameSize];
  snprintf(buf, sizeof buf, "%s%s", base, suffix);
  return buf;
}

std::string PrivateName(const std::string& base) {
  char buf[kNameSize];
  int pid = static_cast<int>(g_sys.getpid());
  const char* host = HostForNames();
  int n = host != nullptr ? snprintf(buf, sizeof buf, "%s.t%05d.%s", base.c_str(), pid, host)
                          : snprintf(buf, sizeof buf, "%s.t%05d.r%016llx", base.c_str(), pid,
                                     static_cast<unsigned long long>(RandomBits()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf - 1) return std::string();
  return buf;
}

int CreateExclusive(const std::string& name) {
  if (g_sys.unlink(name.c_str()) != 0 && errno != ENOENT) return -1;
  return g_sys.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0444);
}

bool ParseLockLine(const char* line, int* pid, std::string* host) {
  const char* p = line;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  char* end = nullptr;
  errno = 0;
  long value = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *pid = static_cast<int>(value);
  p = end;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  const char* word = p;
  while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') ++p;
  host->assign(word, static_cast<size_t>(p - word));
  return true;
}

int ReadLockBytes(const std::string& name, bool firstLine, std::string* bytes, bool* atEnd, struct stat* st) {
  bytes->clear();
  *atEnd = false;
  // Over NFS a file that another host removed after this one looked it up
  // answers ESTALE: it is gone, as ENOENT would say.
  auto failed = [] { return errno == ESTALE ? ENOENT : errno; };
  // A look first, so that a device planted at the name is never opened.
  if (g_sys.lstat(name.c_str(), st) != 0) return failed();
  if (!S_ISREG(st->st_mode)) return kLockNotRegular;
  UniqueFd fd(g_sys.open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!fd.valid()) {
    int err = failed();
    if (err == ELOOP || (g_sys.lstat(name.c_str(), st) == 0 && !S_ISREG(st->st_mode))) return kLockNotRegular;
    return err;
  }
  if (g_sys.fstat(fd.get(), st) != 0) return failed();
  if (!S_ISREG(st->st_mode)) return kLockNotRegular;
  if (st->st_size > static_cast<off_t>(kMaxLockFileBytes)) return kLockTooLarge;
  // One byte past the bound tells a file that grew beyond it meanwhile.
  const size_t limit = firstLine ? kNameSize - 1 : kMaxLockFileBytes + 1;
  char buf[4096];
  while (bytes->size() < limit) {
    ssize_t n = g_sys.read(fd.get(), buf, std::min(sizeof buf, limit - bytes->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) {
      *atEnd = true;
      break;
    }
    const char* nl = firstLine ? static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(n))) : nullptr;
    if (nl != nullptr) {
      bytes->append(buf, static_cast<size_t>(nl + 1 - buf));
      break;
    }
    bytes->append(buf, static_cast<size_t>(n));
  }
  return bytes->size() > kMaxLockFileBytes ? kLockTooLarge : 0;
}

bool AppendLockRefusal(const std::string& name, int err) {
  if (err == kLockNotRegular) {
    Msg_Append("msg.hostPosix.lockNotRegular", "Lock file %s is not a regular file.\n", name.c_str());
    return true;
  }
  if (err == kLockTooLarge) {
    Msg_Append("msg.hostPosix.lockTooLarge", "Lock file %s is larger than %zu bytes.\n", name.c_str(),
               kMaxLockFileBytes);
    return true;
  }
  return false;
}

bool SyncAndClose(UniqueFd& fd) {
  // A file system that cannot sync (EINVAL) has nothing to make stable.
  if (g_sys.fsync(fd.get()) != 0 && errno != EINVAL) {
    int err = errno;
    fd.reset();
    errno = err;
    return false;
  }
  return fd.Close() == 0;
}

namespace {

// Whether `bytes` is the beginning of a lock-id line without its newline:
// blanks, the process id's digits, and after one blank a host word. Empty
// counts. Anything else (a NUL byte, letters first) is badly formatted.
bool IsCutLockLine(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] == ' ') ++i;
  const size_t digits = i;
  while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') ++i;
  if (i == bytes.size()) return true;
  if (i == digits || bytes[i] != ' ') return false;
  for (++i; i < bytes.size(); ++i) {
    if (bytes[i] == '\0' || isspace(static_cast<unsigned char>(bytes[i]))) return false;
  }
  return true;
}

}  // namespace

int ReadFirstLine(const std::string& name, LockFileSeen* seen, int* err) {
  struct stat st {};
  bool atEnd = false;
  *err = ReadLockBytes(name, true, &seen->bytes, &atEnd, &st);
  if (*err != 0) return -1;
  seen->dev = st.st_dev;
  seen->ino = st.st_ino;
  seen->mtime = st.st_mtim;
  seen->heldKey = HeldFileKey(st);
  seen->cut = atEnd && IsCutLockLine(seen->bytes);
  // Scanned as a C string: a NUL byte ends the line.
  return ParseLockLine(seen->bytes.c_str(), &seen->pid, &seen->host) ? 1 : 0;
}

int ReadLockFileSeen(const std::string& name, LockFileSeen* seen, bool quietIfMissing, bool cutIsStale) {
  int err = 0;
  int read = ReadFirstLine(name, seen, &err);
  if (read == 1 || (read == 0 && cutIsStale && seen->cut)) return 1;
  if (read == 0) {
    Msg_Append("msg.hostPosix.lockReadFailed", "Badly formatted lock file %s.\n", name.c_str());
    return -1;
  }
  if (err == ENOENT && quietIfMissing) return 0;
  if (AppendLockRefusal(name, err)) return -1;
  Msg_Append("msg.hostPosix.lockReadFailed", "Failed to read existing lock file %s: %s\n", name.c_str(),
             ErrnoText(err).c_str());
  return -1;
}

void SweepDeadTemporaries(const char* base) {
  const char* host = HostForNames();
  if (host == nullptr) return;
  std::string b = base;
  size_t slash = b.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : b.substr(0, slash);
  std::string file = slash == std::string::npos ? b : b.substr(slash + 1);
  std::string ending = std::string(".") + host;
  DIR* d = g_sys.opendir(dir.c_str());
  if (d == nullptr) return;
  int self = static_cast<int>(g_sys.getpid());
  static const char* const kTagged[] = {"", ".WRITELOCK", ".MULTILOCK", ".READLOCK", ".TMP"};
  // Bounded by the directory's entries.
  while (struct dirent* ent = g_sys.readdir(d)) {
    std::string name = ent->d_name;
    if (name.size() <= file.size() + ending.size() || name.compare(0, file.size(), file) != 0 ||
        name.compare(name.size() - ending.size(), ending.size(), ending) != 0) {
      continue;
    }
    std::string mid = name.substr(file.size(), name.size() - file.size() - ending.size());
    size_t t = mid.rfind(".t");
    if (t == std::string::npos) continue;
    std::string tag = mid.substr(0, t), digits = mid.substr(t + 2);
    bool known = false;
    for (const char* k : kTagged) known = known || tag == k;
    if (!known || digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    int pid = atoi(digits.c_str());
    if (pid == self || HostPosix_ProbeProcess(pid) == 0 || errno != ESRCH) continue;
    // Only what looks like one of our temporaries goes: a small read-only
    // regular file holding a lock-id line.
    std::string path = dir + "/" + name;
    struct stat st {};
    LockFileSeen seen;
    if (g_sys.lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0444 ||
        st.st_size >= static_cast<off_t>(kNameSize)) {
      continue;
    }
    int err = 0;
    if (st.st_size > 0 && ReadFirstLine(path, &seen, &err) != 1) continue;
    (void)g_sys.unlink(path.c_str());
  }
  g_sys.closedir(d);
}

}  // namespace hostposix

using namespace hostposix;

namespace {

// A lock file's name is the disk's name and a suffix of up to 10 bytes
// (".WRITELOCK"), its temporary's the name and ".tPID.HOST". A disk whose
// last name component leaves no room for the suffixes within the longest
// name a file system takes (255 bytes) is locked under a shorter one: its
// first bytes and a hash of the whole component, the same for every
// process on every host, with room left for a temporary's host name. Every
// shorter name is its own.
constexpr size_t kLongestName = 255;
constexpr size_t kLongestSuffix = 10;
constexpr size_t kKeptBytes = 160;

std::string ShortenedBase(const std::string& base) {
  const size_t slash = base.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (base.size() - start + kLongestSuffix <= kLongestName) return base;
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  for (size_t i = start; i < base.size(); ++i) hash = (hash ^ static_cast<unsigned char>(base[i])) * 0x100000001b3ull;
  char tail[24];
  snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
  return base.substr(0, start + kKeptBytes) + tail;
}

// A file removed while its locks are held (the disk's file deleted under a
// server) still has them beside where it was: its directory resolved, and
// its last name as given. Only when the name itself is gone, not a link
// left dangling; false with errno as realpath left it otherwise.
bool ResolveRemoved(const char* path, char* resolved) {
  const int err = errno;
  struct stat st {};
  std::string dir = path;
  const size_t slash = dir.rfind('/');
  const std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (err != ENOENT || last.empty() || last == "." || last == ".." || g_sys.lstat(path, &st) == 0 || errno != ENOENT) {
    errno = err;
    return false;
  }
  char dirResolved[PATH_MAX];
  if (g_sys.realpath(dir.c_str(), dirResolved) == nullptr) {
    errno = err;
    return false;
  }
  const std::string joined = std::string(dirResolved) + (std::strcmp(dirResolved, "/") == 0 ? "" : "/") + last;
  if (joined.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  snprintf(resolved, PATH_MAX, "%s", joined.c_str());
  return true;
}

}  // namespace

bool HostPosix_LockBaseName(const char* path, char* out, size_t size) {
  if (strncmp(path, "/dev/", 5) == 0) {
    char base[kNameSize];
    snprintf(base, sizeof base, "%s/%s", Hostinfo_TmpDir(), path + 5);
    snprintf(out, size, "%s", ShortenedBase(base).c_str());
    return true;
  }
  // realpath leaves in its buffer the path as far as it got, but not when
  // it fails before its first step (an empty path, say): the path as given
  // then stands in the message.
  char resolved[PATH_MAX];
  snprintf(resolved, sizeof resolved, "%s", path);
  if (g_sys.realpath(path, resolved) == nullptr && !ResolveRemoved(path, resolved)) {
    int err = errno;
    Msg_Append("msg.hostPosix.badrealpath", "Cannot resolve path %s: %s.\n", resolved, ErrnoText(err).c_str());
    return false;
  }
  snprintf(out, size, "%s", ShortenedBase(resolved).c_str());
  return true;
}

bool HostPosix_FSSupportsLocking(const char* base) {
  char dir[kNameSize];
  snprintf(dir, sizeof dir, "%s", base);
  char* slash = strrchr(dir, '/');
  if (slash == nullptr) {
    snprintf(dir, sizeof dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  struct statfs st {};
  if (g_sys.statfs(dir, &st) != 0) {
    Msg_Append("msg.hostPosix.badstatfs", "statfs: %s: %s\n", dir, Msg_ErrString());
    return false;
  }
  static const uint32_t kAdmitted[] = {0xADFF,     0x137D,     0xEF51,     0xEF53,     0x6969,
                                       0x012FF7B4, 0x012FF7B5, 0x012FF7B6, 0x012FF7B7, 0x00011954};
  auto type = static_cast<uint32_t>(st.f_type);
  for (uint32_t admitted : kAdmitted) {
    if (type == admitted) return true;
  }
  // Sites admit further types by number; 0, the default, admits none.
  for (int i = 1; i <= 3; ++i) {
    int extra = Config_GetLong(0, "host.FSSupportLocking%d", i);
    if (extra != 0 && type == static_cast<uint32_t>(extra)) return true;
  }
  Msg_Append("msg.hostPosix.unsupportedfs", "Pelnix does not support locking on\ndirectory %s\n(filesystem type = 0x%x)\n",
             dir, type);
  return false;
}

int HostPosix_ReadLockFile(const char* base, const char* suffix, int* pid, char* host) {
  LockFileSeen seen;
  if (ReadLockFileSeen(JoinName(base, suffix), &seen, false, false) != 1) return -1;
  *pid = seen.pid;
  snprintf(host, kNameSize, "%s", seen.host.c_str());
  return 1;
}

int HostPosix_ProbeProcess(int pid) {
  // Signal 0 to 0 or a negative number would probe a process group, which
  // always answers; no holder has such an id.
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  bool wasRoot = g_sys.geteuid() == 0;
  (void)g_sys.seteuid(0);
  int rc = g_sys.kill(pid, 0);
  int err = errno;
  (void)g_sys.seteuid(wasRoot ? 0 : g_sys.getuid());
  errno = err;
  return rc == 0 ? 0 : -1;
}

int HostPosix_CreateLockFile(const char* base, const char* suffix, const char* tempBase, bool local) {
  if (!HostPosix_FSSupportsLocking(base)) return -1;
  std::string lockName = JoinName(base, suffix);
  // A cut name could never be removed again (HostPosix_RemoveLockFile
  // refuses it), so it is not created either.
  if (lockName.size() >= kNameSize - 1) {
    Msg_Append("msg.hostPosix.toolong", "Lock file name too long: %s.\n", lockName.c_str());
    return -1;
  }
  std::string tempName = PrivateName(tempBase);
  UniqueFd fd(tempName.empty() ? (errno = ENAMETOOLONG, -1) : CreateExclusive(tempName));
  if (!fd.valid()) {
    Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to create lock file %s: %s\n",
               tempName.empty() ? tempBase : tempName.c_str(), Msg_ErrString());
    return -1;
  }
  char idLine[kNameSize];
  Hostinfo_LockId(idLine, sizeof idLine);
  int myPid = 0;
  std::string myHost;
  (void)ParseLockLine(idLine, &myPid, &myHost);
  int result = -1;
  if (local) {
    // The line keeps the ten-character process-id field only.
    idLine[10] = '\n';
    idLine[11] = '\0';
    myHost.clear();
  }
  if (!local && myHost.empty()) {
    Msg_Append("msg.hostPosix.badremote",
               "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it tries to create\n"
               "remote lock file %s.\n",
               lockName.c_str());
  } else if (WriteTemporary(fd, idLine, lockName)) {
    result = LinkLockFile(tempName, lockName, myHost);
  }
  fd.reset();
  if (g_sys.unlink(tempName.c_str()) != 0) {
    Msg_Append("msg.hostPosix.removeTempFailed", "Failed to unlink temporary file %s: %s\n", tempName.c_str(),
               Msg_ErrString());
  }
  return result;
}

int HostPosix_CreateLockFileRetry(const char* base, const char* suffix, const char* tempBase, bool local) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int rc = HostPosix_CreateLockFile(base, suffix, tempBase, local);
    if (rc != 0) return rc;
    struct timespec pause = {0, 50 * 1000 * 1000};
    while (g_sys.nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  Msg_Append("msg.hostPosix.unlockmultilock", "Cannot obtain lock %s.%s\n", base, suffix);
  return -1;
}

int HostPosix_RemoveLockFile(const char* base, const char* suffix) {
  std::string name = JoinName(base, suffix);
  if (name.size() >= kNameSize - 1) {
    Msg_Append("msg.hostPosix.toolong", "Lock file name too long: %s.\n", name.c_str());
    return -1;
  }
  struct stat st {};
  const bool haveStat = g_sys.lstat(name.c_str(), &st) == 0;
  if (g_sys.unlink(name.c_str()) != 0) {
    Msg_Append("msg.hostPosix.unlink", "Cannot unlink %s: %s.\n", name.c_str(), Msg_ErrString());
    return -1;
  }
  if (haveStat) NoteReleased(HeldFileKey(st));
  return 1;
}

namespace {

// The lines of a small lock file, each parsed; a missing file has none.
void ReadHolderLines(const std::string& name, bool writer, const std::string& myHost, bool localFs,
                     const std::string& base, std::vector<HostPosixLockHolder>* holders) {
  UniqueFd fd(g_sys.open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!fd.valid()) return;
  struct stat st {};
  if (g_sys.fstat(fd.get(), &st) != 0) return;
  // Holders of a local file written before the last boot are all gone; so
  // is this process where it holds no such lock.
  const bool preBoot = localFs && WrittenBeforeBoot(st.st_mtim);
  const bool mineHeld = IsHeld(writer ? HeldFileKey(st) : HeldReaderKey(base));
  const int self = static_cast<int>(g_sys.getpid());
  std::string text;
  char buf[4096];
  // A readers list holds one short line per reader; far more than any has.
  while (text.size() < (1u << 20)) {
    ssize_t n = g_sys.read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    HostPosixLockHolder h{0, "", writer, false};
    if (!ParseLockLine(line.c_str(), &h.pid, &h.host)) continue;
    const bool local = h.host.empty() || h.host == myHost;
    h.gone = local && ((preBoot && h.host.empty()) || (h.pid == self && !mineHeld) ||
                       (HostPosix_ProbeProcess(h.pid) != 0 && errno == ESRCH));
    holders->push_back(std::move(h));
  }
}

}  // namespace

bool HostPosix_LockHolders(const char* path, std::vector<HostPosixLockHolder>* holders) {
  holders->clear();
  if (Config_GetBool(false, "host.useFlock")) return true;
  char base[kNameSize];
  if (!HostPosix_LockBaseName(path, base, sizeof base)) return false;
  char idLine[kNameSize];
  Hostinfo_LockId(idLine, sizeof idLine);
  int myPid = 0;
  std::string myHost;
  (void)ParseLockLine(idLine, &myPid, &myHost);
  const bool localFs = !Hostinfo_IsRemote(path);
  ReadHolderLines(std::string(base) + ".WRITELOCK", true, myHost, localFs, base, holders);
  ReadHolderLines(std::string(base) + ".READLOCK", false, myHost, localFs, base, holders);
  return true;
}
