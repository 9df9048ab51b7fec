// Standard descriptors a tool can rely on.
#pragma once

// Gives each of the standard descriptors 0, 1 and 2 that the caller left
// closed (a service manager or a script may) /dev/null. A tool calls it
// before it opens anything else: otherwise a disk file would get one of
// these numbers, the tool's own lines would be written into the disk and a
// question would read its answers from the disk's bytes.
// Answers the first descriptor that could not be given /dev/null, or -1
// when all three are open.
int Platform_OpenClosedStandardDescriptors();
