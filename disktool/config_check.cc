// The settings the Pelnix tools read, by name and type: a table, since the
// queries name them all over the tree. A name ending in '*' stands for
// every name it begins (hint ids, message ids, numbered entries).
#include "disktool/config_check.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "disktool/cli.h"
#include "disktool/frontend.h"

namespace {

enum class SettingType { kBool, kNumber, kText };

struct KnownSetting {
  const char* name;
  SettingType type;
};

const KnownSetting kKnownSettings[] = {
    {"disk.locking", SettingType::kBool},
    {"host.useFlock", SettingType::kBool},
    {"host.FSSupportLocking*", SettingType::kNumber},
    {"cowdisk.alignedPlacement", SettingType::kBool},
    {"export.flush", SettingType::kBool},
    {"export.sendfile", SettingType::kBool},
    {"export.splice", SettingType::kBool},
    {"hints.hideAll", SettingType::kBool},
    {"hint.*", SettingType::kBool},
    {"msg.*", SettingType::kText},
    {"tmpDirectory", SettingType::kText},
    {"libdir", SettingType::kText},
    {"pelnix.fullpath", SettingType::kText},
};

// The part of a name before its first dot, folded; "" for none.
std::string Section(const std::string& name) {
  const size_t dot = name.find('.');
  std::string s = dot == std::string::npos ? "" : name.substr(0, dot + 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Matches(const KnownSetting& k, const char* name) {
  const size_t n = std::strlen(k.name);
  if (k.name[n - 1] == '*') return strncasecmp(k.name, name, n - 1) == 0;
  return strcasecmp(k.name, name) == 0;
}

// A number as the configuration reads one (decimal, 0x hex or 0 octal)
// that fits 32 bits.
bool IsNumber(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  return *end == '\0' && errno == 0 && v >= INT32_MIN && v <= INT32_MAX;
}

// The known name closest to `name`, within two letters, or "".
std::string Closest(const char* name) {
  std::string best;
  size_t bestDistance = 3;
  for (const KnownSetting& k : kKnownSettings) {
    std::string known = k.name;
    if (known.back() == '*') continue;
    const size_t d = DiskTool_EditDistance(name, known);
    if (d < bestDistance) {
      bestDistance = d;
      best = known;
    }
  }
  return best;
}

// Says the formatted text of a setting of `file`, at `line` when known.
[[gnu::format(printf, 3, 4)]] void Warn(const char* file, int line, const char* fmt, ...);

void Check(void*, const ConfigFileSetting* s) {
  const KnownSetting* known = nullptr;
  for (const KnownSetting& k : kKnownSettings) {
    if (Matches(k, s->name)) {
      known = &k;
      break;
    }
  }
  if (known == nullptr) {
    const std::string closest = Closest(s->name);
    bool knownSection = false;
    const std::string section = Section(s->name);
    for (const KnownSetting& k : kKnownSettings) knownSection |= !section.empty() && Section(k.name) == section;
    if (!closest.empty()) {
      Warn(s->file, s->line, "unknown setting %s (did you mean %s?); it is ignored", s->name, closest.c_str());
    } else if (knownSection) {
      Warn(s->file, s->line, "unknown setting %s; it is ignored", s->name);
    }
    return;
  }
  // A bad value is converted now, its own complaint dropped: the warning
  // said it, and the query that meets it later finds it converted.
  if (known->type == SettingType::kBool && !Config_IsBoolText(s->text)) {
    Warn(s->file, s->line, "%s = %s is not a boolean (true or false, yes or no, on or off); it counts as false",
         s->name, s->text);
    DiskTool_ShowMessages(false);
    (void)Config_GetBoolRef(false, "%s", s->name);
    DiskTool_ShowMessages(true);
  }
  if (known->type == SettingType::kNumber && !IsNumber(s->text)) {
    Warn(s->file, s->line, "%s = %s is not a whole number", s->name, s->text);
    DiskTool_ShowMessages(false);
    (void)Config_GetLongRef(0, "%s", s->name);
    DiskTool_ShowMessages(true);
  }
}

void Warn(const char* file, int line, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::string where = file;
  where += line > 0 ? ": line " + std::to_string(line) : std::string(": a file it includes");
  DiskTool_SetSubject(where.c_str());
  DiskTool_Reportf("warning: %s", text);
  DiskTool_SetSubject("");
}

}  // namespace

void DiskTool_CheckConfig() { Config_VisitFileSettings(Check, nullptr); }
