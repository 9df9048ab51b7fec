// Entry points that persist or replace parts of the configuration: saving
// the user preferences, forgetting switched-off hints, command-line
// settings, and reading and writing the configuration layer as a file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/dictionary_internal.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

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

struct DictionaryDeleter {
  void operator()(Dictionary* d) const { Dictionary_Free(d); }
};
using DictionaryPtr = std::unique_ptr<Dictionary, DictionaryDeleter>;

// Serialises the saves of the processes that share a preferences file:
// held from the look at the file to the rename of the new one, so that no
// save writes over a file that another save put there after the look. The
// lock is an flock on a file beside the preferences, which the writer's
// rename leaves alone. Where that file cannot be made or the file system
// offers no locks, the save goes on without it, as it would have before.
class PrefsLock {
 public:
  explicit PrefsLock(const std::string& dir) { Take(dir); }
  void Release() { fd_.reset(); }
  void Take(const std::string& dir) {
    fd_.reset(g_sys.open((dir + "/.preferences.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st{};
    if (!fd_.valid() || g_sys.fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fd_.reset();
      return;
    }
    while (g_sys.flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }

 private:
  UniqueFd fd_;
};

// The text of the line that defines `name` in `dict`; empty when no line does.
std::string PrefsLine(Dictionary* dict, const char* name) {
  const DictEntry* e = DictLookup(dict, name);
  return e != nullptr && e->line != nullptr ? std::string(e->line->text, e->line->length) : std::string();
}

// The preferences file as it is now, with the settings this process changed
// set on top. `*conflict` tells whether another program changed one of
// those settings since this process last read or saved it, to something
// else than what this process saves.
DictionaryPtr PrefsMerge(Dictionary* prefs, const char* fileName, bool* conflict) {
  DictionaryPtr merged(Dictionary_Create());
  Dictionary_Read(merged.get(), fileName, DICT_ORIGIN_EXTERNAL);
  *conflict = false;
  for (const DictEntry* e = prefs->firstEntry; e != nullptr; e = e->next) {
    if (!e->modified || e->origin != DICT_ORIGIN_SAVED) continue;
    const std::string* saved = ConfigPreferencesSavedLine(e->name);
    const std::string before = saved != nullptr ? *saved : PrefsLine(prefs, e->name);
    const std::string now = PrefsLine(merged.get(), e->name);
    if (now != before && now != DictEntryText(e)) *conflict = true;
    Dictionary_Set(merged.get(), &e->value, e->type, "%s", e->name);
  }
  return merged;
}

}  // namespace

// A save reads the file again when another program changed it since this
// process last read or saved it, and carries this process's changes onto
// it, so that the other program's settings, comments and layout stay. Only
// when both changed the same setting is the user asked. The question is
// asked without the lock held (the answer may take a while); the look is
// made again afterwards.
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
  PrefsLock lock(dir.get());
  bool asked = false;
  for (;;) {
    DictionaryPtr merged;
    bool conflict = false;
    if (ConfigPreferencesChangedSince(file.get())) merged = PrefsMerge(prefs, file.get(), &conflict);
    if (conflict && !asked) {
      lock.Release();
      asked = true;
      int answer = Msg_Question(SavePreferencesButtons, "savePreferencesMsg",
                                "Your preferences file was modified by another program.\n");
      if (answer == 1) return true;
      if (answer == 2) {
        CString other(Msg_GetFileName("Save Preferences File..."));
        if (other == nullptr) return true;  // no name given: nothing is saved
        return Dictionary_Write(prefs, other.get(), false);
      }
      lock.Take(dir.get());
      continue;  // "Save anyway": over the file as it is now
    }
    Dictionary* out = merged != nullptr ? merged.get() : prefs;
    if (!Dictionary_Write(out, file.get(), false)) return false;
    // The process's own save is no change by another program.
    ConfigRecordPreferencesSave(file.get(), out);
    if (merged != nullptr) ConfigReplaceLayer(CONFIG_USER_PREFERENCES, merged.release());
    return true;
  }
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
