// pelnix-disk's report of a disk lock it could not take.
#include "disktool/lock_report.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "msg/msg.h"
#include "platform/strformat.h"
#include "platform/syscall.h"

namespace {

// The callback takes no context, so the one setting lives here.
bool g_offersForceShare = false;

// A holder's line names its host on a shared file system, this one's too.
bool OfThisHost(const HostPosixLockHolder& h) {
  const char* me = Hostinfo_HostName();
  return h.host.empty() || (me != nullptr && h.host == me);
}

std::string Where(const HostPosixLockHolder& h) { return OfThisHost(h) ? "on this host" : "on host " + h.host; }

// "locked for writing by process 12 on this host; wait until it ends, ..."
std::string LockedText(const DiskLockRefusal& r) {
  std::vector<HostPosixLockHolder> holders;
  if (!HostPosix_LockHolders(r.file, &holders)) Msg_Reset();
  const HostPosixLockHolder* first = nullptr;
  size_t others = 0;
  for (const HostPosixLockHolder& h : holders) {
    if (h.gone) continue;
    if (first == nullptr) {
      first = &h;
    } else if (h.writer == first->writer) {
      ++others;
    }
  }
  std::string text = std::string(r.name) + " is ";
  if (first == nullptr) {
    text += "locked by another process";  // it left while we looked
  } else {
    text += Platform_Format("%s by process %d %s", first->writer ? "locked for writing" : "in use for reading", first->pid,
                    Where(*first).c_str());
    if (others > 0) text += Platform_Format(" and %zu other%s", others, others > 1 ? "s" : "");
  }
  text += others > 0 ? "; wait until they end" : "; wait until it ends";
  if (!r.forWriting && g_offersForceShare) text += ", or read it anyway with -U (its data may change meanwhile)";
  if (first != nullptr && !OfThisHost(*first)) {
    text += Platform_Format("; if process %d no longer runs on %s, remove ", first->pid, first->host.c_str());
    text += first->writer ? Platform_Format("%s.WRITELOCK", r.base) : Platform_Format("its line from %s.READLOCK", r.base);
  }
  return text;
}

// The folder that holds the lock files, when it is the reason: this user
// may not create files there.
bool FolderNotWritable(const DiskLockRefusal& r, std::string* folder, int* err) {
  std::string base = r.base;
  if (base.empty()) return false;
  const size_t slash = base.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
  if (g_sys.access(folder->c_str(), W_OK) == 0) return false;
  *err = errno;
  return *err == EACCES || *err == EROFS || *err == EPERM;
}

void Report(const DiskLockRefusal* r) {
  std::string folder;
  int err = 0;
  if (r->lockedByOthers) {
    Msg_Reset();
    Msg_Append("msg.disktool.locked", "%s\n", LockedText(*r).c_str());
  } else if (FolderNotWritable(*r, &folder, &err)) {
    Msg_Reset();
    const bool offer = !r->forWriting && g_offersForceShare;
    Msg_Append("msg.disktool.lockFolder", "%s cannot be locked: no lock file can be made in %s (%s); %s\n", r->name,
               folder.c_str(), Msg_ErrNumString(err),
               offer ? "read it without a lock with -U" : "copy it into a folder you can write");
  } else {
    // The lock protocol's reasons stay in front.
    Msg_Append("msg.disklib.lockerror", "Failed to lock disk file %s for %s.\n", r->name,
               r->forWriting ? "writing" : "reading");
  }
}

}  // namespace

void DiskTool_InstallLockReport(bool offersForceShare) {
  g_offersForceShare = offersForceShare;
  Disk_SetLockReport(Report);
}
