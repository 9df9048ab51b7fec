// PLACEHOLDER: replaced by the COW disk open path.
#include "disklib/cowdisk.h"

DiskOpenResult COWDisk_Open(const char* name, bool writable) {
  (void)name;
  (void)writable;
  return DiskOpenResult::NotThisType();
}
