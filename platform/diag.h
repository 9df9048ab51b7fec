// Process-wide diagnostics shared by every module.
//
// Warning and Panic write to standard error and flush it; Log is accepted and
// discarded (the log is switched off in these tools). Library modules report
// broken invariants only through the DIAG_* macros below, which name the
// module's file id and the source line of the check.
#pragma once

// Writes "Warning: " and the formatted text to standard error. No newline is
// added: callers end their formats with "\n".
void Warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes "Panic: " and the formatted text to standard error, then ends the
// process with status 255 through exit(). Nothing is cleaned up: an open disk
// stays open and its lock files stay behind.
[[noreturn]] void Panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Accepts a diagnostic line and writes nothing.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// File ids of the library modules, used in invariant reports.
inline constexpr const char FILEID_COWDISK[] = "F(506)";
inline constexpr const char FILEID_DISKLIB[] = "F(508)";
inline constexpr const char FILEID_CONFIG[] = "F(568)";
inline constexpr const char FILEID_DICTIONARY[] = "F(570)";
inline constexpr const char FILEID_MSG[] = "F(580)";
inline constexpr const char FILEID_UTIL[] = "F(586)";
inline constexpr const char FILEID_HOSTINFO[] = "F(638)";
inline constexpr const char FILEID_HOSTPOSIX[] = "F(639)";

#define DIAG_ASSERT(fileId, cond)                                   \
  do {                                                              \
    if (!(cond)) Panic("ASSERT FAILED %s:%d\n", (fileId), __LINE__); \
  } while (0)
#define DIAG_NOT_IMPLEMENTED(fileId) Panic("NOT_IMPLEMENTED %s:%d\n", (fileId), __LINE__)
#define DIAG_NOTREACHED(fileId) Panic("NOTREACHED FAILED %s:%d\n", (fileId), __LINE__)
#define DIAG_BUG(fileId, bugNr) Panic("BUG %s:%d bugNr=%d\n", (fileId), __LINE__, (bugNr))
#define DIAG_NOT_TESTED(fileId) Log("NOT TESTED (warning) %s:%d\n", (fileId), __LINE__)
