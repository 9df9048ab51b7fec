// The placeholder disk type.
#include "disklib/stubdisk.h"

// Both functions ignore their arguments and touch no file: opening answers NotThisType, creating
// answers null without leaving any message text.
DiskOpenResult StubDisk_Open(const char* name, bool writable) {
  (void)name;
  (void)writable;
  return DiskOpenResult::NotThisType();
}

DiskHandle* StubDisk_Create(const char* name, uint32_t cylinders, uint32_t heads,
                            uint32_t sectors, const DiskCreateParams* params) {
  (void)name;
  (void)cylinders;
  (void)heads;
  (void)sectors;
  (void)params;
  return nullptr;
}
