// Entry points that persist or replace parts of the configuration: saving
// the user preferences, forgetting switched-off hints, command-line
// settings, and reading and writing the configuration layer as a file.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/dictionary_internal.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

// Saves the preferences layer only if something in it changed, and asks first when the file on
// disk has changed since it was last loaded or saved. The other functions pass through to the
// dictionary of a single layer: hints in the preferences, single settings on the command line,
// whole files in the configuration layer.
const MsgButton SavePreferencesButtons[] = {
    {"SaveAnywayMsg", "Save anyway"},
    {"DoNotSaveMsg", "Do not save"},
    {"SaveAsMsg", "Save as ..."},
    {nullptr, nullptr},
};

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

}  // namespace

// True means that nothing failed, not that a file was written: an absent or unmodified layer and a
// user who declines also give true.
bool Config_SavePreferences() {
  Dictionary* prefs = ConfigLayerGet(CONFIG_USER_PREFERENCES);
  if (prefs == nullptr || !Dictionary_IsModified(prefs)) return true;
  CString dir(Config_ExpandFileName("~/.pelnix"));
  CString file(Config_ExpandFileName("~/.pelnix/preferences"));
  if (dir == nullptr || file == nullptr) return false;

  struct stat st{};
  if (g_sys.stat(dir.get(), &st) != 0 && g_sys.mkdir(dir.get(), 0755) != 0) {
    Msg_Append("msg.Config.badmkdir", "Cannot make directory %s (%s).\n", dir.get(), Msg_ErrString());
    return false;
  }
  bool ownFile = true;
  if (ConfigPreferencesChangedSince(file.get())) {
    // The answer follows the order of the button table: 1 gives up, 2 asks for another name, and 0
    // falls through to the write.
    int answer = Msg_Question(SavePreferencesButtons, "savePreferencesMsg",
                              "Your preferences file was modified by another program.\n");
    if (answer == 1) return true;
    if (answer == 2) {
      CString other(Msg_GetFileName("Save Preferences File..."));
      if (other == nullptr) return true;  // no name given: nothing is saved
      file = std::move(other);
      // A copy saved elsewhere leaves the recorded time alone, so the next save still notices the
      // foreign change.
      ownFile = false;
    }
  }
  if (!Dictionary_Write(prefs, file.get(), false)) return false;
  // The process's own save is no change by another program.
  if (ownFile) ConfigRecordPreferencesTime(file.get());
  return true;
}

void Config_ResetHints() {
  Dictionary* prefs = ConfigLayerGet(CONFIG_USER_PREFERENCES);
  DIAG_ASSERT(FILEID_CONFIG, prefs != nullptr);
  Dictionary_RemovePrefixed(prefs, "hint", false);
}

DictEntry* Config_SetFromString(const char* text) {
  ConfigEnsureLoaded();
  return Dictionary_SetFromString(ConfigLayerCreate(CONFIG_COMMAND_LINE), text);
}

void Config_Read(const char* fileName) {
  Dictionary_Read(ConfigLayerCreate(CONFIG_CONFIGURATION), fileName, DICT_ORIGIN_SAVED);
}

bool Config_Write(const char* fileName) {
  // A layer that does not exist yet is created first, so it is written as an empty one.
  return Dictionary_Write(ConfigLayerCreate(CONFIG_CONFIGURATION), fileName, true);
}
