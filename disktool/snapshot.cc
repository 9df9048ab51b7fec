// A temporary child in a private directory.
#include "disktool/snapshot.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "host/hostinfo.h"
#include "platform/syscall.h"

namespace {

// A new directory only this user can enter, under the temporary
// directory; empty (errno set) when none could be made.
std::string MakePrivateDir() {
  const std::string base = Hostinfo_TmpDir();
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    g_sys.clock_gettime(CLOCK_MONOTONIC, &now);
    char name[96];
    // Nanoseconds stay below 2^30, so the attempt number, shifted to bit 40, never overlaps them:
    // attempt 1 at 5 ns ends in 10000000005.
    std::snprintf(name, sizeof name, "/pelnix-snapshot.%d.%lx", static_cast<int>(g_sys.getpid()),
                  static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(attempt) << 40));
    const std::string dir = base + name;
    // mkdir fails with EEXIST on a name already taken, even by a symbolic link, so success proves
    // the directory is new.
    if (g_sys.mkdir(dir.c_str(), 0700) == 0) return dir;
    // Another name cures only a collision; any other error ends the loop with errno intact for the
    // caller's message.
    if (errno != EEXIST) break;
  }
  return "";
}

}  // namespace

DiskHandle* DiskTool_OpenSnapshot(DiskHandle* parent) {
  const std::string dir = MakePrivateDir();
  if (dir.empty()) {
    std::fprintf(stderr, "pelnix-disk: cannot make a directory for the snapshot: %s\n", std::strerror(errno));
    parent->close(parent);
    return nullptr;
  }
  const std::string child = dir + "/snapshot.cow";
  DiskOpenResult r = COWDisk_Create(child.c_str(), true, false, 0, 0, 0, parent, 0);
  // The open handle keeps the unlinked file's data usable. The file goes first, since rmdir needs
  // an empty directory.
  g_sys.unlink(child.c_str());
  g_sys.rmdir(dir.c_str());
  if (r.kind != DiskOpenResult::Kind::Opened) {
    parent->close(parent);
    return nullptr;
  }
  return r.handle;
}
