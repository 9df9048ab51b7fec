// Diagnostics and the placeholder disk type.
#include "mapper/stub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "disklib/disk.h"

void Warning(const char* fmt, ...) {
  std::fputs("Warning: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

void Panic(const char* fmt, ...) {
  std::fputs("Panic: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
  std::exit(255);
}

void Log(const char* fmt, ...) { (void)fmt; }

DiskOpenResult StubDisk_Open(const char* name, bool writable) {
  (void)name;
  (void)writable;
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
