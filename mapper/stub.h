// Process-wide diagnostics shared by every module, and the placeholder disk
// type that fills the registry slots of disk kinds this tool does not read.
//
// Warning and Panic write to standard error and flush it; Log is accepted and
// discarded (the log is switched off in this tool). Library modules report
// broken invariants only through the DIAG_* macros below, which name the
// module's file id and the source line of the check.
#pragma once

#include <cstdint>

struct DiskHandle;
struct DiskCreateParams;
struct DiskOpenResult;

#include "platform/diag.h"

// Opener for the disk kinds this tool does not support: always answers that
// the file is not of its type, so the registry moves on to the next type.
DiskOpenResult StubDisk_Open(const char* name, bool writable);

// Creator for the second disk kind: creates nothing and answers no disk.
DiskHandle* StubDisk_Create(const char* name, uint32_t cylinders, uint32_t heads,
                            uint32_t sectors, const DiskCreateParams* params);
