// The control: a layer including its own headers and those below it builds.
#include "disklib/disk.h"
#include "host/util.h"
#include "msg/msg.h"
#include "platform/syscall.h"
