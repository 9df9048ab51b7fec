// The reader/writer lock protocol on the lock files of a file, and its
// flock alternative.
//
// The writer is named by B.WRITELOCK; the readers are listed in B.READLOCK,
// which only ever changes by the rename of a fully written B.TMP; the guard
// B.MULTILOCK serialises the three operations that read or change both
// (reader lock, writer lock, reader unlock). A new reader proves that there
// is no writer by creating B.WRITELOCK for an instant; a new writer proves
// that there are no readers by finding every listed reader gone. Giving
// back the writer lock only unlinks B.WRITELOCK.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "host/hostposix_internal.h"
#include "msg/msg.h"
#include "platform/fileio.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

using namespace hostposix;

namespace {

// The readers list written by a reader unlock holds at most this many
// characters (a buffer of 2000 bytes with room to spare).
constexpr size_t kMaxReadersList = 1998;

// A lock op that found B.WRITELOCK held reads it to see whether this process
// is the writer; when the writer gave it back in between, the op starts
// over. Each round needs another writer to come and go, so a few suffice.
constexpr int kMaxReaderRounds = 100;

// This process as it names itself in lock files of one file.
struct Identity {
  bool local = true;
  int pid = 0;
  std::string host;  // empty on a local file system
  std::string line;  // "%10d\n" or "%10d %s\n"
};

Identity MyIdentity(const char* path) {
  Identity me;
  me.local = !Hostinfo_IsRemote(path);
  char line[kNameSize];
  Hostinfo_LockId(line, sizeof line);
  (void)ParseLockLine(line, &me.pid, &me.host);
  if (me.local) {
    line[10] = '\n';
    line[11] = '\0';
    me.host.clear();
  }
  me.line = line;
  return me;
}

// Never cut: a line that lost its newline would swallow the next reader's.
std::string NormalisedLine(int pid, const std::string& host) {
  char field[16];
  snprintf(field, sizeof field, "%10d", pid);
  return std::string(field) + (host.empty() ? "" : " " + host) + "\n";
}

// Lines of a readers list, cut into pieces of at most 999 characters as a
// 1000-byte line buffer cuts them.
class ListLines {
 public:
  explicit ListLines(const std::string& list) : list_(list) {}
  // False at the end of the list. *cut tells the rest of a list that lacks
  // its final newline, given whole: every writer of the list writes whole
  // lines, so only a power cut that lost the end of the file leaves such a
  // line, and on a local file system its reader is gone (on a remote one a
  // reader of another host may live on: there it is read as any line).
  bool Next(std::string* line, bool* cut) {
    if (pos_ == list_.size()) return false;
    size_t nl = list_.find('\n', pos_);
    *cut = nl == std::string::npos;
    size_t end = *cut ? list_.size() : std::min(nl + 1, pos_ + kNameSize - 1);
    line->assign(list_, pos_, end - pos_);
    pos_ = end;
    return true;
  }

 private:
  const std::string& list_;
  size_t pos_ = 0;
};

// Why a readers list is read, which names the message of a failure.
enum class ListUse { kAddReader, kWriterCheck, kReaderUnlock };

// Reads the readers list `readName` whole into *list. 1 read; 0 there is
// none and `use` allows that (nothing appended); -1 failed (message
// appended).
// On a local file system *preBoot tells a list last written before the
// machine booted: its readers of this host are all gone.
int ReadReadersList(const std::string& readName, ListUse use, std::string* list, bool* preBoot = nullptr) {
  struct stat st {};
  bool atEnd = false;
  int err = ReadLockBytes(readName, false, list, &atEnd, &st);
  if (preBoot != nullptr) *preBoot = err == 0 && WrittenBeforeBoot(st.st_mtim);
  if (err == 0) return 1;
  if (err == ENOENT && use != ListUse::kReaderUnlock) return 0;
  if (AppendLockRefusal(readName, err)) return -1;
  errno = err;
  switch (use) {
    case ListUse::kAddReader:
      Msg_Append("msg.hostPosix.readersfileopen", "Cannot open lock file %s (%s).\n", readName.c_str(),
                 Msg_ErrString());
      break;
    case ListUse::kWriterCheck:
      Msg_Append("msg.hostPosix.fopen", "Cannot open lock file %s (%s).\n", readName.c_str(), Msg_ErrString());
      break;
    case ListUse::kReaderUnlock:
      Msg_Append("msg.hostPosix.fopen", "Cannot open lock file %s for reading (%s).\n", readName.c_str(),
                 Msg_ErrString());
      break;
  }
  return -1;
}

// The notice of a readers list's last line that was cut short: it is
// dropped as a gone reader's line is.
void PostCutReader(const std::string& readName) {
  Msg_Post(MSG_INFO, "msg.hostPosix.cutReader",
           "Lock file %s ends in an incomplete line.\nNo live reader leaves one, so it will be removed from the "
           "list.\n",
           readName.c_str());
}

bool WriteAll(int fd, const std::string& bytes) { return Platform_WriteAll(fd, bytes.data(), bytes.size()); }

// Writes the readers list that `content` gives as B.TMP and renames it over
// B.READLOCK. B.TMP is only written under the guard, which this process
// holds, so a B.TMP found now is the leftover of a process that died in the
// middle: it is replaced. `openId` names the message for a B.TMP that
// cannot be created. `content` runs once B.TMP exists and answers false
// with its message appended. 1 or -1; no B.TMP is left after a failure.
template <typename Content>
int ReplaceReadersList(const std::string& base, const char* openId, Content content) {
  std::string tmpName = base + ".TMP", readName = base + ".READLOCK";
  UniqueFd tmp(CreateExclusive(tmpName));
  if (!tmp.valid()) {
    Msg_Append(openId, "Cannot open lock file %s for writing (%s).\n", tmpName.c_str(), Msg_ErrString());
    return -1;
  }
  std::string bytes;
  if (!content(&bytes)) {
    tmp.reset();
    (void)g_sys.unlink(tmpName.c_str());
    return -1;
  }
  // Synced before the rename: after a power cut the list is the old one or
  // the whole new one.
  if (!WriteAll(tmp.get(), bytes) || !SyncAndClose(tmp)) {
    Msg_Append("msg.hostPosix.badwrite", "Error writing to %s: %s.\n", tmpName.c_str(), Msg_ErrString());
    (void)g_sys.unlink(tmpName.c_str());
    return -1;
  }
  if (g_sys.rename(tmpName.c_str(), readName.c_str()) != 0) {
    Msg_Append("msg.hostPosix.tempfilerename", "Cannot rename %s to %s (%s).\n", tmpName.c_str(), readName.c_str(),
               Msg_ErrString());
    (void)g_sys.unlink(tmpName.c_str());
    return -1;
  }
  return 1;
}

// The lines of `list` that name a host other than this process's, in the
// normalised form.
std::string LinesOfOtherHosts(const std::string& list, const Identity& me) {
  ListLines lines(list);
  std::string line, kept;
  bool cut = false;
  while (lines.Next(&line, &cut)) {
    int pid = 0;
    std::string host;
    if (cut || !ParseLockLine(line.c_str(), &pid, &host) || host == me.host) continue;
    kept += NormalisedLine(pid, host);
  }
  return kept;
}

// Whether a readers-list line of this host names a reader that cannot be
// alive whatever the probe says: this process, which is no reader of the
// file, or any process of a list written before the machine booted.
bool ReaderLineStale(int pid, bool preBoot, const std::string& base, const Identity& me) {
  if (me.local && preBoot) return true;
  return pid == me.pid && !IsHeld(HeldReaderKey(base));
}

// The readers list as it is, with this process's line added: B.TMP first,
// then the list copied into it. On a local file system a last line cut
// short is left out: kept, it would become a whole line naming some other
// process, or another host. 1 or -1.
int AddReader(const std::string& base, const Identity& me) {
  std::string readName = base + ".READLOCK";
  return ReplaceReadersList(base, "msg.hostPosix.templockfileopen", [&](std::string* content) {
    bool preBoot = false;
    if (ReadReadersList(readName, ListUse::kAddReader, content, &preBoot) < 0) return false;
    // Copied, the lines of readers that the last boot ended would look
    // fresh: they are left out. Lines of other hosts stay.
    if (me.local && preBoot) *content = LinesOfOtherHosts(*content, me);
    if (!content->empty() && content->back() != '\n') {
      if (me.local) {
        size_t nl = content->rfind('\n');
        content->resize(nl == std::string::npos ? 0 : nl + 1);
        PostCutReader(readName);
      } else {
        content->push_back('\n');  // else it would swallow this line
      }
    }
    if (content->size() + me.line.size() > kMaxLockFileBytes) {
      Msg_Append("msg.hostPosix.tooManyLockers", "Too many lockers of file %s.\n", readName.c_str());
      return false;
    }
    *content += me.line;
    return true;
  });
}

int ReaderLock(const std::string& base, const Identity& me) {
  for (int round = 0; round < kMaxReaderRounds; ++round) {
    int created = HostPosix_CreateLockFile(base.c_str(), ".WRITELOCK", base.c_str(), me.local);
    if (created == 1) {
      if (HostPosix_RemoveLockFile(base.c_str(), ".WRITELOCK") != 1) return -1;
      int added = AddReader(base, me);
      if (added == 1) NoteHeld(HeldReaderKey(base));
      return added;
    }
    LockFileSeen writer;
    if (created < 0) {
      // The creation's reason is pending: the file is only looked at to see
      // whether this process is its writer, without saying it again.
      int err = 0;
      bool mine = ReadFirstLine(base + ".WRITELOCK", &writer, &err) == 1 && !writer.cut && writer.host == me.host &&
                  writer.pid == me.pid;
      return mine ? 1 : -1;
    }
    int read = ReadLockFileSeen(base + ".WRITELOCK", &writer, true, me.local);
    if (read == 0) continue;  // the writer left in between
    if (read != 1) return -1;
    if (writer.host == me.host && writer.pid == me.pid) return 1;
    return created;
  }
  return 0;
}

// 1 when the readers list names a reader on another host or one that may be
// alive, 0 when it names none.
int ReadersPresent(const std::string& list, bool preBoot, const std::string& base, const Identity& me) {
  ListLines lines(list);
  std::string line;
  bool cut = false;
  while (lines.Next(&line, &cut)) {
    int pid = 0;
    std::string host;
    if ((cut && me.local) || !ParseLockLine(line.c_str(), &pid, &host)) continue;
    if (host != me.host) return 1;
    if (ReaderLineStale(pid, preBoot, base, me)) continue;
    // Only ESRCH says that the reader is gone: EPERM is a live process of
    // another user.
    if (HostPosix_ProbeProcess(pid) == 0 || errno != ESRCH) return 1;
  }
  return 0;
}

int WriterLock(const std::string& base, const Identity& me) {
  std::string readName = base + ".READLOCK";
  std::string list;
  bool preBoot = false;
  int read = ReadReadersList(readName, ListUse::kWriterCheck, &list, &preBoot);
  if (read < 0) return -1;
  if (read == 1) {
    if (ReadersPresent(list, preBoot, base, me) != 0) return 0;
    Msg_Post(MSG_INFO, "msg.hostPosix.removemultilock",
             "Stale lock file %s has been detected.\nIt will be removed automatically.\n", readName.c_str());
  }
  return HostPosix_CreateLockFile(base.c_str(), ".WRITELOCK", base.c_str(), me.local);
}

int ReaderUnlock(const std::string& base, const Identity& me) {
  std::string readName = base + ".READLOCK";
  std::string list;
  if (ReadReadersList(readName, ListUse::kReaderUnlock, &list) < 0) return -1;
  ListLines lines(list);
  std::string line, kept;
  bool found = false, cut = false;
  while (lines.Next(&line, &cut)) {
    if (cut && me.local) {
      PostCutReader(readName);
      continue;
    }
    int pid = 0;
    std::string host;
    if (!ParseLockLine(line.c_str(), &pid, &host)) continue;
    if (pid == me.pid && host == me.host) {
      found = true;
      continue;
    }
    if (host == me.host && HostPosix_ProbeProcess(pid) != 0 && errno == ESRCH) {
      Msg_Post(MSG_INFO, "msg.hostPosix.staleReader",
               "Lock file %s lists process %d as a reader.\nSince this process no longer exists, it will be "
               "removed from the list.\n",
               readName.c_str(), pid);
      continue;
    }
    kept += NormalisedLine(pid, host);
    if (kept.size() > kMaxReadersList) {
      Msg_Append("msg.hostPosix.tooManyLockers", "Too many lockers of file %s.\n", readName.c_str());
      return -1;
    }
  }
  if (!found) {
    Msg_Append("msg.hostPosix.notlocker", "PID %d is not a registered reader in lock %s.\n", me.pid,
               readName.c_str());
    return -1;
  }
  if (kept.empty()) {
    if (g_sys.unlink(readName.c_str()) != 0) {
      Msg_Append("msg.hostPosix.unlink", "Cannot unlink %s: %s.\n", readName.c_str(), Msg_ErrString());
      return -1;
    }
    NoteReleased(HeldReaderKey(base));
    return 1;
  }
  int replaced = ReplaceReadersList(base, "msg.hostPosix.fopenw", [&](std::string* content) {
    *content = kept;
    return true;
  });
  if (replaced == 1) NoteReleased(HeldReaderKey(base));
  return replaced;
}

// Runs `op` under the guard B.MULTILOCK; the guard is removed on every path
// once taken, and a failure to remove it makes the result -1.
template <typename Op>
int UnderGuard(const std::string& base, bool local, Op op) {
  if (HostPosix_CreateLockFileRetry(base.c_str(), ".MULTILOCK", base.c_str(), local) != 1) return -1;
  SweepDeadTemporaries(base.c_str());
  int result = op();
  if (HostPosix_RemoveLockFile(base.c_str(), ".MULTILOCK") != 1) result = -1;
  return result;
}

// The lock base name of `path` into `base`, copied to baseOut. False with
// the message appended.
bool BaseFor(const char* path, std::string* base, char* baseOut, size_t baseOutSize) {
  char buf[kNameSize];
  if (!HostPosix_LockBaseName(path, buf, sizeof buf)) return false;
  *base = buf;
  if (baseOut != nullptr && baseOutSize > 0) snprintf(baseOut, baseOutSize, "%s", buf);
  return true;
}

// Flock mode. A flock lasts as long as the descriptor that took it, so the
// lock keeps its descriptor here, keyed by the file's identity, until the
// matching unlock. Entries record the process that took them: a forked
// child inherits the table but must never release its parent's locks.
struct FlockHeld {
  dev_t dev;
  ino_t ino;
  pid_t owner;
  UniqueFd fd;
};

std::vector<FlockHeld>& FlockTable() {
  static std::vector<FlockHeld> table;
  return table;
}

constexpr int kUseLockFiles = 2;  // flock mode could not open the file

int FlockLock(const char* path, int forRead) {
  UniqueFd fd(g_sys.open(path, O_RDONLY, 0));
  if (!fd.valid()) {
    Msg_Append("msg.host.badfile", "Cannot open %s (%s).\n", path, Msg_ErrString());
    return kUseLockFiles;
  }
  if (g_sys.flock(fd.get(), (forRead ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return 0;
    Msg_Append("msg.host.badlock", "Cannot lock %s (%s).\n", path, Msg_ErrString());
    return -1;
  }
  struct stat st {};
  (void)g_sys.fstat(fd.get(), &st);
  FlockTable().push_back(FlockHeld{st.st_dev, st.st_ino, g_sys.getpid(), std::move(fd)});
  return 1;
}

int FlockUnlock(const char* path) {
  UniqueFd fd(g_sys.open(path, O_RDONLY, 0));
  if (!fd.valid()) {
    Msg_Append("msg.host.badfile", "Cannot open %s (%s).\n", path, Msg_ErrString());
    return kUseLockFiles;
  }
  struct stat st {};
  (void)g_sys.fstat(fd.get(), &st);
  auto& table = FlockTable();
  pid_t self = g_sys.getpid();
  for (size_t i = table.size(); i-- > 0;) {
    if (table[i].dev != st.st_dev || table[i].ino != st.st_ino) continue;
    int rc = 0;
    // A descriptor inherited from the parent shares the parent's lock:
    // closing this copy leaves the lock alone, LOCK_UN would not.
    if (table[i].owner == self) rc = g_sys.flock(table[i].fd.get(), LOCK_UN);
    int err = errno;
    table.erase(table.begin() + static_cast<long>(i));
    if (rc != 0) {
      errno = err;
      Msg_Append("msg.host.badunlock", "Cannot unlock %s (%s).\n", path, Msg_ErrString());
      return -1;
    }
    return 1;
  }
  if (g_sys.flock(fd.get(), LOCK_UN) != 0) {
    Msg_Append("msg.host.badunlock", "Cannot unlock %s (%s).\n", path, Msg_ErrString());
    return -1;
  }
  return 1;
}

}  // namespace

int HostPosix_Lock(const char* path, int forRead, char* baseOut, size_t baseOutSize) {
  if (baseOut != nullptr && baseOutSize > 0) baseOut[0] = '\0';
  if (Config_GetBool(false, "host.useFlock")) {
    int rc = FlockLock(path, forRead);
    if (rc != kUseLockFiles) return rc;
  }
  Identity me = MyIdentity(path);
  if (!me.local && me.host.empty()) {
    Msg_Append("msg.hostPosix.badremote",
               "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it tries to lock\n"
               "remote file %s.\n",
               path);
    return -1;
  }
  std::string base;
  if (!BaseFor(path, &base, baseOut, baseOutSize)) return -1;
  if (!HostPosix_FSSupportsLocking(base.c_str())) return -1;
  return UnderGuard(base, me.local, [&] { return forRead ? ReaderLock(base, me) : WriterLock(base, me); });
}

int HostPosix_Unlock(const char* path, int forRead, char* baseOut, size_t baseOutSize) {
  if (baseOut != nullptr && baseOutSize > 0) baseOut[0] = '\0';
  if (Config_GetBool(false, "host.useFlock")) {
    int rc = FlockUnlock(path);
    if (rc != kUseLockFiles) return rc;
  }
  Identity me = MyIdentity(path);
  std::string base;
  if (!BaseFor(path, &base, baseOut, baseOutSize)) return -1;
  if (!forRead) {
    if (HostPosix_RemoveLockFile(base.c_str(), ".WRITELOCK") != 1) {
      Msg_Append("msg.hostPosix.writeunlocked", "Error removing write lock %s.\n", base.c_str());
      return -1;
    }
    return 1;
  }
  return UnderGuard(base, me.local, [&] { return ReaderUnlock(base, me); });
}
