// File name expansion: a leading "~" or "~user" becomes a home directory,
// and a "$" in a component substitutes the environment variable named by
// the rest of that component ("$PID" falls back to the process id).
//
// Home directories and variables come through the system-call table, so
// that tests can give any environment and password database.
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

constexpr int kMaxComponents = 16;

char* ConfigCopy(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (copy == nullptr) Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
  return copy;
}

// The home directory of `user` (the empty name: $HOME). False after
// appending the reason.
bool ConfigHomeDir(const std::string& user, std::string* home) {
  if (user.empty()) {
    const char* value = g_sys.getenv("HOME");
    if (value == nullptr) {
      Msg_Append("msg.Config.tildeHome", "Could not get $HOME\n");
      return false;
    }
    *home = value;
    return true;
  }
  struct passwd* pw = g_sys.getpwnam(user.c_str());
  if (pw == nullptr || pw->pw_dir == nullptr) {
    Msg_Append("msg.Config.info", "Could not get information for user '%s'\n", user.c_str());
    return false;
  }
  *home = pw->pw_dir;
  return true;
}

}  // namespace

char* Config_ExpandFileName(const char* fileName) {
  DIAG_ASSERT(FILEID_CONFIG, fileName != nullptr);
  std::string name(fileName);
  if (name[0] != '~' && name.find('$') == std::string::npos) return ConfigCopy(name);

  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(name.substr(start));
      break;
    }
    if (static_cast<int>(parts.size()) + 1 >= kMaxComponents) {
      Msg_Append("msg.Config.chunks", "FileName %s has too many chunks", fileName);
      return nullptr;
    }
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }

  if (!parts[0].empty() && parts[0][0] == '~') {
    std::string home;
    if (!ConfigHomeDir(parts[0].substr(1), &home)) return nullptr;
    parts[0] = home;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dollar = parts[i].find('$');
    if (dollar == std::string::npos) continue;
    std::string variable = parts[i].substr(dollar + 1);
    const char* value = g_sys.getenv(variable.c_str());
    char pid[12];
    if (value == nullptr && strcasecmp(variable.c_str(), "PID") == 0) {
      std::snprintf(pid, sizeof pid, "%d", static_cast<int>(g_sys.getpid()));
      value = pid;
    }
    if (value == nullptr) {
      Msg_Append("msg.Config.env", "Environment variable '%s' not defined in '%s'\n", variable.c_str(), fileName);
      continue;
    }
    parts[i] = parts[i].substr(0, dollar) + value;
  }

  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) joined += '/';
    joined += parts[i];
  }
  return ConfigCopy(joined);
}
