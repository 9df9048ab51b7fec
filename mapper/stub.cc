// Diagnostics and the placeholder disk type.
#include "mapper/stub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "disklib/disk.h"

namespace {

// The 0 in the attribute says the arguments arrive as a va_list, so the compiler checks only the
// format string itself.
[[gnu::format(printf, 2, 0)]] void WritePrefixed(const char* prefix, const char* fmt, va_list ap) {
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fflush(stderr);
}

}  // namespace

void Warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WritePrefixed("Warning: ", fmt, ap);
  va_end(ap);
}

void Panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WritePrefixed("Panic: ", fmt, ap);
  va_end(ap);
  // Runs exit handlers and static destructors but does not go through CleanupAndExit.
  std::exit(255);
}

// Callers still evaluate the arguments, so their side effects happen.
void Log(const char* fmt, ...) { (void)fmt; }

DiskOpenResult StubDisk_Open(const char* name, bool writable) {
  (void)name;
  (void)writable;
  // The name is never looked at, so a missing file gets this answer too.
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
