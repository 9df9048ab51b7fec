// Diagnostics: the prefixed writers of standard error.
#include "platform/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Uses up ap in vfprintf, so the caller may only va_end it afterwards.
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
  // Unlike abort, exit runs atexit handlers and flushes stdio streams, so text buffered on stdout
  // still comes out.
  std::exit(255);
}

// Callers still evaluate every argument, so each must be valid.
void Log(const char* fmt, ...) { (void)fmt; }
