// The placeholder disk type: fills the registry slots of the disk kinds this
// library does not read, so that the registry keeps its order of types.
#pragma once

#include <cstdint>

#include "disklib/disk.h"

// Opener for the disk kinds this library does not support: always answers
// that the file is not of its type, so the registry moves on to the next type.
DiskOpenResult StubDisk_Open(const char* name, bool writable);

// Creator for the second disk kind: creates nothing and answers no disk.
DiskHandle* StubDisk_Create(const char* name, uint32_t cylinders, uint32_t heads,
                            uint32_t sectors, const DiskCreateParams* params);
