// printf-style formatting into a std::string: measured first, then written.
#include "platform/strformat.h"

#include <cstdio>

// Formats in two passes, measuring and then writing; each needs its own argument list because
// vsnprintf uses one up. A formatting error gives an empty string.
std::string Platform_FormatV(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out;
  if (n > 0) {
    // One byte more for the terminating null: n = 3 takes 4.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string Platform_Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = Platform_FormatV(fmt, ap);
  va_end(ap);
  return out;
}
