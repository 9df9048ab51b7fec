// The message layer's table of configuration lookups and its built-in
// entries: built-in texts, and hint switches kept in process memory.
#include "msg/msgconfig.h"

#include <map>
#include <string>

#include "msg/hint.h"

namespace {

// Hint switches set in this process, by name, while no configuration is
// installed.
std::map<std::string, bool>& MemorySettings() {
  static std::map<std::string, bool> settings;
  return settings;
}

const char* BuiltinText(const char*, const char* builtin) { return builtin; }

bool MemoryGetBool(bool defaultValue, const char* name) {
  auto it = MemorySettings().find(name);
  return it != MemorySettings().end() ? it->second : defaultValue;
}

void MemoryHintOff(const char* id) { MemorySettings()[id] = false; }

constexpr MsgConfigLookups kBuiltin = {BuiltinText, MemoryGetBool, MemoryHintOff};

const MsgConfigLookups* g_lookups = &kBuiltin;

}  // namespace

void Msg_SetConfigLookups(const MsgConfigLookups* lookups) { g_lookups = lookups != nullptr ? lookups : &kBuiltin; }

const char* MsgConfig_Text(const char* id, const char* builtin) { return g_lookups->text(id, builtin); }

bool MsgConfig_GetBool(bool defaultValue, const char* name) { return g_lookups->getBool(defaultValue, name); }

void MsgConfig_HintOff(const char* id) { g_lookups->hintOff(id); }

void MsgHintResetForTest() { MemorySettings().clear(); }
