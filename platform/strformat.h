// printf-style formatting into a std::string.
#pragma once

#include <cstdarg>
#include <string>

// The text `fmt` formats to, whatever its length.
std::string Platform_Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Platform_FormatV(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
