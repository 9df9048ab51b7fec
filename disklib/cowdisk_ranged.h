// Reads of a COW child from a parent that narrows the ranges it allows
// (a parent offering the validRange slot).
#pragma once

#include <cstdint>

#include "disklib/disk.h"

// Fills the unstored run of `count` sectors from `first` of the child `disk`
// from its range-limited parent: only the part the parent allows is read
// into `buf` (at the run's place), with a warning when the run was cut; the
// rest of the run keeps what `buf` held. A run of which nothing is allowed,
// in a grain of which nothing is allowed either, shows the wild-read hint;
// Cancel ends the process. Answers the parent read's answer, or 0.
int COWDiskReadNarrowed(DiskHandle* disk, uint32_t first, uint32_t count, uint8_t* buf);
