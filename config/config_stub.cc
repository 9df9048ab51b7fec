// Placeholder until the configuration layers exist: a query answers the
// value last set under its name (names match without regard to case), else
// its default.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "config/config.h"

namespace {

// Keeps one process-wide map from name to text and serves the typed calls from it: setters turn
// their value into text and store it, queries format the name, look it up and parse the text again
// on each call. A default is handed back without being stored. The two macros generate the
// variadic functions around Lookup and Store, and the comparator makes names that differ only in
// case share one entry.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

std::map<std::string, std::string, NoCase>& Sets() {
  static std::map<std::string, std::string, NoCase> sets;
  return sets;
}

[[gnu::format(printf, 1, 0)]] std::string Name(const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

// The pointer stays valid while other names are added, because map nodes do not move; clearing the
// map ends it.
[[gnu::format(printf, 1, 0)]] const std::string* Lookup(const char* fmt, va_list ap) {
  auto it = Sets().find(Name(fmt, ap));
  return it == Sets().end() ? nullptr : &it->second;
}

[[gnu::format(printf, 2, 0)]] void Store(std::string value, const char* fmt, va_list ap) { Sets()[Name(fmt, ap)] = std::move(value); }

}  // namespace

// The convert expression may use the local variable set, and is evaluated only when a text was
// found.
#define PELNIX_STUB_QUERY(type, name, convert)              \
  type name(type defaultValue, const char* fmt, ...) {      \
    va_list ap;                                             \
    va_start(ap, fmt);                                      \
    const std::string* set = Lookup(fmt, ap);               \
    va_end(ap);                                             \
    return set != nullptr ? (convert) : defaultValue;       \
  }
#define PELNIX_STUB_SET(type, name, text)                   \
  void name(type value, const char* fmt, ...) {             \
    va_list ap;                                             \
    va_start(ap, fmt);                                      \
    Store(text, fmt, ap);                                   \
    va_end(ap);                                             \
  }

// Only the exact text 1, as Config_SetBool stores it, reads as true.
PELNIX_STUB_QUERY(bool, Config_GetBool, *set == "1")
PELNIX_STUB_QUERY(int, Config_GetLong, static_cast<int>(strtol(set->c_str(), nullptr, 0)))
PELNIX_STUB_QUERY(double, Config_GetDouble, strtod(set->c_str(), nullptr))
PELNIX_STUB_QUERY(int, Config_GetTriState, static_cast<int>(strtol(set->c_str(), nullptr, 0)))
PELNIX_STUB_QUERY(const char*, Config_GetString, set->c_str())
PELNIX_STUB_SET(bool, Config_SetBool, value ? "1" : "0")
PELNIX_STUB_SET(int, Config_SetLong, std::to_string(value))
PELNIX_STUB_SET(double, Config_SetDouble, std::to_string(value))
PELNIX_STUB_SET(int, Config_SetTriState, std::to_string(value))
PELNIX_STUB_SET(const char*, Config_SetString, value != nullptr ? value : "")

char* Config_GetPath(const char* defaultValue, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string* set = Lookup(fmt, ap);
  va_end(ap);
  const char* value = set != nullptr ? set->c_str() : defaultValue;
  // The caller owns this copy and must free it, unlike the pointer from Config_GetString.
  return value != nullptr ? strdup(value) : nullptr;
}

void Config_ResetForTest() { Sets().clear(); }
