// Whole writes through the system-call table.
#pragma once

#include <cstddef>

// Writes all `count` bytes of `buf` to `fd`, going on after EINTR and after
// partial writes. True when every byte went out; false with errno set when a
// write failed, or EIO when one took nothing without a reason. Allocates
// nothing, so it may run where a termination signal can end the process.
bool Platform_WriteAll(int fd, const void* buf, size_t count);
