// Small file and string helpers shared by the disk library and the tools.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Removes `path`; when it is a symbolic link, removes the link's target too
// (a relative target is taken relative to the link's directory; a target
// that is already gone is no error). 0 removed; -1 failed with errno set.
int Util_RemoveFile(const char* path);

// Reads one line of `in` into `buf` without its newline. 0 at end of input
// before any character; -1 when size - 1 characters came without a newline
// (the buffer then holds no usable string); else the line's length plus one.
int Util_ReadLine(FILE* in, char* buf, size_t size);

// Closes `fd`, the last descriptor of a file that no name refers to any
// more, in a short-lived process of its own, so that the freeing of a large
// file (its cached pages dropped, its blocks given back) does not hold up
// this one. That process keeps no other descriptor (no pipe or terminal of
// this one stays open in it), takes no signal and ends right after the
// close; it is not this process's child, so nothing is left to wait for.
// When it cannot be started the descriptor is closed here. The descriptor
// is gone from this process either way.
void Util_CloseInBackground(int fd);

// True when `path` names an existing file (links followed).
bool Util_FileExists(const char* path);

// Points *last at the last component of `path` and answers the length of
// the directory part with its final slash (0 when there is no slash).
size_t Util_SplitPath(const char* path, const char** last);

// (a - b) in microseconds, as a signed 32-bit number (about +-2147 s).
int32_t Util_TimevalDiff(const struct timeval* a, const struct timeval* b);

// The CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320): Update
// continues a running value over `count` bytes; Util_Crc32 starts from
// 0xFFFFFFFF and complements the result.
uint32_t Util_Crc32Update(uint32_t value, const void* bytes, size_t count);
uint32_t Util_Crc32(const void* bytes, size_t count);

// A read-only descriptor of the running program's file (through
// /proc/<pid>/exe, as root when the process may become root), or -1.
int Util_OpenSelfExecutable();

// Creates a new temporary file "<dir>/<prefix>XXXXXX" in the directory of
// the setting "tmpDirectory", else TMPDIR, else /tmp (asked on every call),
// opened for reading and writing. Answers the descriptor, and a new
// malloc'd copy of its name in *nameOut when nameOut is given (the caller
// frees it); a negative value on failure, with "msg.util.mktempFailed"
// appended to the pending message text.
int Util_MakeTempFile(const char* prefix, char** nameOut);

// Copies `src` to `dst` (which has room for all of `src`) dropping a "$"
// directly followed by "Name:", that "Name:", and the next "$" after it.
void Util_StripNameKeyword(const char* src, char* dst);
