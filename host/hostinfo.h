// Host information: the queries about this machine and the process's
// environment that the rest of the system needs (the host name that names
// lock holders, the temporary directory, the remote test, the current
// directory, absolute paths, free space and memory).
//
// Strings answered by Hostinfo_HostName, Hostinfo_TmpDir and
// Hostinfo_ProgramPath belong to this module and live as long as the
// process; those answered by Hostinfo_Cwd and Hostinfo_Fullpath are new
// malloc'd strings the caller frees with free(). Failures are reported with
// Warning (standard error), not through the message layer.
#pragma once

#include <cstddef>
#include <cstdint>

// The canonical name of this machine as the host-name resolver knows its
// node name, or null when the machine has no valid host name (uname fails,
// the node name is empty or the resolver does not know it). Looked up once
// per process; a failed look-up is not retried.
const char* Hostinfo_HostName();

// The directory for temporary files: the setting "tmpDirectory", else the
// environment variable TMPDIR, else "/tmp". Chosen once per process; never
// null.
const char* Hostinfo_TmpDir();

// True when the file system holding `path` is NFS or SMB; false for every
// other type and when the query fails (a missing path, say).
bool Hostinfo_IsRemote(const char* path);

// Records `path` (the pointer itself, which must live as long as the
// process) when nothing is recorded yet and it is not null; answers the
// recorded path or null.
const char* Hostinfo_ProgramPath(const char* path);

// The current directory as a new string, or null (with a Warning).
char* Hostinfo_Cwd();

// `path` made absolute as a new string: an absolute path is copied as it is;
// a relative one is joined to the current directory ("." and ".." are kept);
// a null or empty path gives the current directory. Null on failure (with a
// Warning).
char* Hostinfo_Fullpath(const char* path);

// Bytes free for unprivileged users on the file system that holds `path`; a
// path that does not exist yet is measured on its nearest existing ancestor.
// -1 on failure (with a Warning).
int64_t Hostinfo_GetFreeSpace(const char* path);

// Total memory and total swap in megabytes, from /proc/meminfo. False when
// the file cannot be read.
bool Hostinfo_GetMemory(unsigned* totalMegabytes, unsigned* swapMegabytes);

// Formats this process's lock-id line into `buf` (callers pass 1000 bytes):
// "%10d %s\n" with the process id and the host name, or "%10d\n" when the
// machine has no valid host name. Always true.
bool Hostinfo_LockId(char* buf, size_t size);

// Forgets the once-only values (host name, temporary directory, program
// path) so that the next query looks them up again. For tests only.
void Hostinfo_ResetForTest();
