// Releasing a disk's description. A DiskInfo and its strings are allocated
// with malloc (calloc, strdup) by whoever fills it.
#include <cstdlib>

#include "disklib/disk.h"

namespace {

constexpr int kKind2Entries = 16;

}  // namespace

void Disk_FreeInfo(DiskInfo* info) {
  if (info == nullptr) return;
  std::free(info->name);
  if (info->type == 2) {
    // The count comes from the disk type; never trust it past the array.
    int n = info->u.kind2.count;
    for (int i = 0; i < n && i < kKind2Entries; ++i) std::free(info->u.kind2.entries[i].name);
  } else if (info->type == DISK_TYPE_COW) {
    std::free(info->u.cow.parentName);
    std::free(info->u.cow.diskName);
    std::free(info->u.cow.description);
  }
  std::free(info);
}
