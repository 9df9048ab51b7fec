// The six configuration layers, their loading, and the typed queries and
// sets over them.
//
// The layers are loaded once per process, at Config_Load or the first
// query or set. The loaded flag is set before anything is read: the
// loader's own "libdir" query, and the message lookups made while a file's
// errors are posted, re-enter the query path and must not load again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/dictionary_internal.h"
#include "msg/msg.h"
#include "msg/msgconfig.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

constexpr char kBuiltinHostFile[] = "/etc/pelnix/config";
constexpr char kBuiltinLibdir[] = "/usr/local/lib/pelnix";
// The "~" stays in these two constants. Config_LoadFile expands it when the layer is loaded, so
// $HOME is looked up then and not at program start.
constexpr char kPreferencesFile[] = "~/.pelnix/preferences";
constexpr char kUserFile[] = "~/.pelnix/config";

struct ConfigState {
  Dictionary* layers[CONFIG_LAYERS] = {};
  bool loaded = false;
  bool prefsTimeKnown = false;  // false: recorded as 0
  struct timespec prefsTime = {};
  // The preferences file's bytes as last read or saved by this process;
  // absent when it could not be read.
  bool prefsBytesKnown = false;
  std::string prefsBytes;
  // The line this process last saved for each setting it changed, by
  // folded name.
  std::map<std::string, std::string> prefsSavedLines;
  // Layers replaced by a merge, kept until the configuration is freed:
  // strings handed out from them must stay valid.
  std::vector<Dictionary*> retiredLayers;
  std::string hostFile = kBuiltinHostFile;
  std::string libdir = kBuiltinLibdir;
  // The file each layer was read from, expanded; empty for none.
  std::string layerFiles[CONFIG_LAYERS];
  std::string programPath;
  // Kept apart from the path itself, so that an empty first path also counts as recorded and
  // blocks later ones.
  bool programPathSet = false;
};

// A function-local static is built at its first use, so code running before main, such as a call
// to Config_SetSystemPaths from a static initializer, finds it ready.
ConfigState& State() {
  static ConfigState state;
  return state;
}

const char* const kLayerNames[CONFIG_LAYERS] = {
    "COMMAND LINE", "CONFIGURATION", "USER DEFAULTS", "USER PREFERENCES", "HOST DEFAULTS", "SITE DEFAULTS",
};

// Taking the array by reference keeps its full size for sizeof. A longer name is cut to
// DICT_NAME_SIZE - 1 characters, and a formatting failure leaves the empty name.
[[gnu::format(printf, 2, 0)]] void ConfigFormatName(char (&name)[DICT_NAME_SIZE], const char* fmt, va_list ap) {
  DIAG_ASSERT(FILEID_CONFIG, fmt != nullptr);
  if (std::vsnprintf(name, sizeof name, fmt, ap) < 0) name[0] = '\0';
}

// The first existing layer holding `name`, or the layer that receives the
// defaults of names like `fmt`.
Dictionary* ConfigFindLayer(const char* fmt, const char* name) {
  for (Dictionary* layer : State().layers) {
    if (layer != nullptr && Dictionary_IsDefined(layer, "%s", name)) return layer;
  }
  // No layer holds the name, so the choice rests on `fmt`. For "pref.%s" the preferences layer is
  // returned, for "%s" the configuration layer, even when the argument begins with "pref.".
  return ConfigLayerCreate(Config_IsPreference(fmt) ? CONFIG_USER_PREFERENCES : CONFIG_CONFIGURATION);
}

// A query of `type` for the formatted `name`, whose format `fmt` decides
// whether it is a preference.
void* ConfigQuery(int type, const void* defaultValue, const char* fmt, const char* name) {
  ConfigEnsureLoaded();
  // The finished name goes through "%s", so a percent sign in it is not read as a format again.
  return Dictionary_Get(ConfigFindLayer(fmt, name), defaultValue, type, "%s", name);
}

// Loading must come before the target is picked. Creating the preferences layer first would fill
// its slot, and Config_Load would then skip the preferences file.
void ConfigSet(int type, const void* value, const char* fmt, const char* name) {
  ConfigLayerCreate(CONFIG_CONFIGURATION);
  ConfigEnsureLoaded();
  Dictionary* target =
      ConfigLayerCreate(Config_IsPreference(fmt) ? CONFIG_USER_PREFERENCES : CONFIG_CONFIGURATION);
  Dictionary_Set(target, value, type, "%s", name);
}

// The message layer's view of the configuration. Some ids stand for more
// than one built-in text; the default entry the first lookup leaves holds
// only the first of them, so a default entry is never taken for a
// replacement: only a text read from a file or set replaces the built-in.
const char* ConfigMsgText(const char* id, const char* builtin) {
  // The id serves as both format and name. As a format it is only tested for a preference prefix,
  // never expanded.
  const char* text = *static_cast<char**>(ConfigQuery(DICT_STRING, &builtin, id, id));
  for (Dictionary* layer : State().layers) {
    if (layer == nullptr) continue;
    // The first layer with an entry decides. If one id is used with "A" and later with "B", the
    // entry holds "A" as a default, and the second call still answers "B", its own built-in text.
    if (const DictEntry* entry = DictLookup(layer, id)) return entry->origin == DICT_ORIGIN_DEFAULT ? builtin : text;
  }
  return text;
}

bool ConfigMsgGetBool(bool defaultValue, const char* name) {
  return *static_cast<bool*>(ConfigQuery(DICT_BOOL, &defaultValue, name, name));
}

// A hint switched off is saved at once, so that later runs keep it off.
void ConfigMsgHintOff(const char* id) {
  bool off = false;
  ConfigSet(DICT_BOOL, &off, id, id);
  if (!Config_SavePreferences()) {
    Msg_Post(MSG_WARNING, "msg.Config.hintNotSaved",
             "Your choice not to see this hint again could not be saved; it will show again next time.\n");
  }
}

const MsgConfigLookups kMsgLookups = {ConfigMsgText, ConfigMsgGetBool, ConfigMsgHintOff};

}  // namespace

// The reference lets the new dictionary land in the slot itself. A layer created before
// Config_Load is kept, and its file is not read. Filling the host slot early would also make
// ConfigEnsureLoaded take the configuration as loaded.
Dictionary* ConfigLayerCreate(int layer) {
  Dictionary*& d = State().layers[layer];
  if (d == nullptr) d = Dictionary_Create();
  return d;
}

// May answer null, as it neither loads nor creates the layer.
Dictionary* ConfigLayerGet(int layer) { return State().layers[layer]; }

// The host slot serves as the quick test. It is also null while the host file is being read and
// after Config_Free; in both cases Config_Load returns at once because of its flag, and the caller
// works with layers made on demand.
void ConfigEnsureLoaded() {
  if (State().layers[CONFIG_HOST_DEFAULTS] == nullptr) Config_Load();
}

namespace {

// The whole of a regular file; false when it cannot be read.
bool ConfigReadBytes(const char* fileName, std::string* bytes) {
  UniqueFd fd(g_sys.open(fileName, O_RDONLY | O_NONBLOCK, 0));
  struct stat st{};
  if (!fd.valid() || g_sys.fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bytes->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = g_sys.read(fd.get(), buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes->append(buf, static_cast<size_t>(n));
  }
}

std::string ConfigFold(const char* name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

void ConfigRecordPreferencesTime(const char* fileName) {
  struct stat st{};
  State().prefsTimeKnown = g_sys.stat(fileName, &st) == 0;
  State().prefsTime = State().prefsTimeKnown ? st.st_mtim : timespec{};
  State().prefsBytesKnown = ConfigReadBytes(fileName, &State().prefsBytes);
}

// A time stamp alone misses a change made within the same clock tick as
// the last look, so the bytes are compared too.
bool ConfigPreferencesChangedSince(const char* fileName) {
  struct stat st{};
  if (g_sys.stat(fileName, &st) != 0) return false;
  if (!State().prefsTimeKnown || !State().prefsBytesKnown) return true;
  if (st.st_mtim.tv_sec != State().prefsTime.tv_sec || st.st_mtim.tv_nsec != State().prefsTime.tv_nsec) return true;
  std::string now;
  return !ConfigReadBytes(fileName, &now) || now != State().prefsBytes;
}

void ConfigRecordPreferencesSave(const char* fileName, Dictionary* saved) {
  ConfigRecordPreferencesTime(fileName);
  for (const DictEntry* e = saved->firstEntry; e != nullptr; e = e->next) {
    if (e->modified && e->origin == DICT_ORIGIN_SAVED) State().prefsSavedLines[ConfigFold(e->name)] = DictEntryText(e);
  }
}

const std::string* ConfigPreferencesSavedLine(const char* name) {
  auto it = State().prefsSavedLines.find(ConfigFold(name));
  return it != State().prefsSavedLines.end() ? &it->second : nullptr;
}

void ConfigReplaceLayer(int layer, Dictionary* dict) {
  Dictionary*& d = State().layers[layer];
  if (d != nullptr) State().retiredLayers.push_back(d);
  d = dict;
}

namespace {

// Config_LoadFile for a layer, recording the file's expanded name (a name
// that does not expand gives an empty layer, as Config_LoadFile does).
Dictionary* ConfigLoadLayerFile(int layer, const char* fileName) {
  char* name = Config_ExpandFileName(fileName);
  if (name == nullptr) return Dictionary_Create();
  State().layerFiles[layer] = name;
  std::free(name);
  return Config_LoadFile(fileName);
}

}  // namespace

void Config_Load() {
  ConfigState& s = State();
  if (s.loaded) return;
  s.loaded = true;
  Msg_SetConfigLookups(&kMsgLookups);
  ConfigLayerCreate(CONFIG_CONFIGURATION);
  if (s.layers[CONFIG_HOST_DEFAULTS] == nullptr) s.layers[CONFIG_HOST_DEFAULTS] = ConfigLoadLayerFile(CONFIG_HOST_DEFAULTS, s.hostFile.c_str());
  if (s.layers[CONFIG_SITE_DEFAULTS] == nullptr) {
    char* libdir = Config_GetPath(s.libdir.c_str(), "libdir");
    if (libdir != nullptr) {
      char site[1000];
      std::snprintf(site, sizeof site, "%s/config", libdir);
      std::free(libdir);
      s.layers[CONFIG_SITE_DEFAULTS] = ConfigLoadLayerFile(CONFIG_SITE_DEFAULTS, site);
    } else {
      s.layers[CONFIG_SITE_DEFAULTS] = Dictionary_Create();
    }
  }
  if (s.layers[CONFIG_USER_PREFERENCES] == nullptr) {
    s.prefsTimeKnown = false;
    s.prefsTime = {};
    char* prefs = Config_ExpandFileName(kPreferencesFile);
    if (prefs != nullptr) {
      ConfigRecordPreferencesTime(prefs);
      std::free(prefs);
    }
    s.layers[CONFIG_USER_PREFERENCES] = ConfigLoadLayerFile(CONFIG_USER_PREFERENCES, kPreferencesFile);
  }
  if (s.layers[CONFIG_USER_DEFAULTS] == nullptr) s.layers[CONFIG_USER_DEFAULTS] = ConfigLoadLayerFile(CONFIG_USER_DEFAULTS, kUserFile);
  ConfigLayerCreate(CONFIG_COMMAND_LINE);
}

// The result is a dictionary even when the name cannot be expanded; it is then empty. The caller
// owns it.
Dictionary* Config_LoadFile(const char* fileName) {
  Dictionary* dict = Dictionary_Create();
  char* name = Config_ExpandFileName(fileName);
  if (name != nullptr) {
    struct stat st{};
    if (g_sys.stat(name, &st) == 0 && g_sys.access(name, R_OK) == 0) {
      // The external origin sets these entries apart from defaults, which is how ConfigMsgText
      // knows that a text from a file replaces the built-in one.
      Dictionary_Read(dict, name, DICT_ORIGIN_EXTERNAL);
    }
    std::free(name);
  }
  return dict;
}

void Config_VisitFileSettings(void (*visit)(void* ctx, const ConfigFileSetting* setting), void* ctx) {
  for (int layer = 0; layer < CONFIG_LAYERS; ++layer) {
    const Dictionary* dict = State().layers[layer];
    const std::string& file = State().layerFiles[layer];
    if (dict == nullptr || file.empty()) continue;
    // The top-level file's settings by their kept lines; a kept line may
    // end in the middle of a long line, so lines are counted by newlines.
    int lineNumber = 1;
    for (const DictLine* line = dict->firstLine; line != nullptr; line = line->next) {
      const DictEntry* e = line->entry;
      if (e != nullptr && !line->removed && e->origin == DICT_ORIGIN_EXTERNAL) {
        const ConfigFileSetting setting{file.c_str(), lineNumber, e->name, DictValueToString(&e->value, e->type)};
        visit(ctx, &setting);
      }
      for (size_t i = 0; i < line->length; ++i) lineNumber += line->text[i] == '\n';
    }
    // Those of its included files, which keep no lines.
    for (const DictEntry* e = dict->firstEntry; e != nullptr; e = e->next) {
      if (e->line != nullptr || e->origin != DICT_ORIGIN_EXTERNAL) continue;
      const ConfigFileSetting setting{file.c_str(), 0, e->name, DictValueToString(&e->value, e->type)};
      visit(ctx, &setting);
    }
  }
}

bool Config_IsBoolText(const char* text) {
  bool bad = false;
  DictParseBool(text, &bad);
  return !bad;
}

void Config_Free() {
  Msg_SetConfigLookups(nullptr);
  for (Dictionary*& layer : State().layers) {
    if (layer != nullptr) Dictionary_Free(layer);
    layer = nullptr;
  }
  for (Dictionary* retired : State().retiredLayers) Dictionary_Free(retired);
  State().retiredLayers.clear();
}

void Config_Dump() {
  for (int i = 0; i < CONFIG_LAYERS; ++i) {
    Log("DICT --- %s\n", kLayerNames[i]);
    if (State().layers[i] != nullptr) Dictionary_Dump(State().layers[i]);
  }
}

void Config_ResetForTest() {
  // ConfigState holds plain pointers, so the layers must be freed before the assignment overwrites
  // them.
  Config_Free();
  State() = ConfigState{};
}

// Config_Load reads these paths once, so a call after loading changes nothing until
// Config_ResetForTest, which itself restores the built-in paths. The strings are copied.
void Config_SetSystemPaths(const char* hostFile, const char* libdir) {
  State().hostFile = hostFile != nullptr ? hostFile : kBuiltinHostFile;
  State().libdir = libdir != nullptr ? libdir : kBuiltinLibdir;
}

void Config_SetProgramPath(const char* path) {
  if (State().programPathSet || path == nullptr) return;
  State().programPath = path;
  State().programPathSet = true;
}

// A relative path is joined to the directory current at this call, not at recording: "bin/tool" in
// "/home/u" gives "/home/u/bin/tool". The answer is empty when no path is recorded or getcwd
// fails, as it does for a directory too long for the buffer.
std::string Config_ProgramFullPath() {
  const std::string& path = State().programPath;
  if (path.empty() || path[0] == '/') return path;
  char cwd[1024];
  if (g_sys.getcwd(cwd, sizeof cwd) == nullptr) return std::string();
  return std::string(cwd) + "/" + path;
}

bool Config_IsPreference(const char* fmt) {
  // The dot is part of the five characters compared, so "hints.x" is not a preference.
  return fmt != nullptr && (std::strncmp(fmt, "hint.", 5) == 0 || std::strncmp(fmt, "pref.", 5) == 0);
}

// The typed queries and sets, one pair per type: format the name, then ask
// or set through the layer that holds it or receives it.
#define CONFIG_FORMAT_NAME(fmt) \
  char name[DICT_NAME_SIZE];    \
  va_list ap;                   \
  va_start(ap, fmt);            \
  ConfigFormatName(name, fmt, ap); \
  va_end(ap)

const char* Config_GetRaw(const char* defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  return *static_cast<char**>(ConfigQuery(DICT_ANY, &defaultValue, fmt, name));
}
char** Config_GetRawRef(const char* defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  return static_cast<char**>(ConfigQuery(DICT_ANY, &defaultValue, fmt, name));
}
const char* Config_GetString(const char* defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  return *static_cast<char**>(ConfigQuery(DICT_STRING, &defaultValue, fmt, name));
}
char** Config_GetStringRef(const char* defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  return static_cast<char**>(ConfigQuery(DICT_STRING, &defaultValue, fmt, name));
}
bool Config_GetBool(bool defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  return *static_cast<bool*>(ConfigQuery(DICT_BOOL, &defaultValue, fmt, name));
}
bool* Config_GetBoolRef(bool defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  return static_cast<bool*>(ConfigQuery(DICT_BOOL, &defaultValue, fmt, name));
}
int Config_GetLong(int defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  // DICT_LONG values are handled as int32_t, so the default is passed by address in exactly that
  // type.
  int32_t value = defaultValue;
  return *static_cast<int32_t*>(ConfigQuery(DICT_LONG, &value, fmt, name));
}
int32_t* Config_GetLongRef(int defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  int32_t value = defaultValue;
  // This is the address of the value stored in the dictionary, not of the local default, so it
  // outlives the call.
  return static_cast<int32_t*>(ConfigQuery(DICT_LONG, &value, fmt, name));
}
double Config_GetDouble(double defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  return *static_cast<double*>(ConfigQuery(DICT_DOUBLE, &defaultValue, fmt, name));
}
double* Config_GetDoubleRef(double defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  return static_cast<double*>(ConfigQuery(DICT_DOUBLE, &defaultValue, fmt, name));
}
int Config_GetTriState(int defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  int32_t value = defaultValue;
  return *static_cast<int32_t*>(ConfigQuery(DICT_TRISTATE, &value, fmt, name));
}
int32_t* Config_GetTriStateRef(int defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  int32_t value = defaultValue;
  return static_cast<int32_t*>(ConfigQuery(DICT_TRISTATE, &value, fmt, name));
}

char* Config_GetPath(const char* defaultValue, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  const char* value = *static_cast<char**>(ConfigQuery(DICT_STRING, &defaultValue, fmt, name));
  // A setting without a value gives null with nothing appended. On a failed expansion
  // Config_ExpandFileName has already appended its reason, and the line below adds the text that
  // failed.
  if (value == nullptr) return nullptr;
  char* expanded = Config_ExpandFileName(value);
  if (expanded == nullptr) Msg_Append("msg.Config.expand", "Cannot expand \"%s\"\n", value);
  return expanded;
}

void Config_SetRaw(const char* value, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  ConfigSet(DICT_ANY, &value, fmt, name);
}
void Config_SetString(const char* value, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  ConfigSet(DICT_STRING, &value, fmt, name);
}
void Config_SetBool(bool value, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  ConfigSet(DICT_BOOL, &value, fmt, name);
}
void Config_SetLong(int value, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  int32_t v = value;
  ConfigSet(DICT_LONG, &v, fmt, name);
}
void Config_SetDouble(double value, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  ConfigSet(DICT_DOUBLE, &value, fmt, name);
}
void Config_SetTriState(int value, const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  int32_t v = value;
  ConfigSet(DICT_TRISTATE, &v, fmt, name);
}

// Searches the layers directly because ConfigQuery would create a missing name with a default.
const char* Config_GetAsText(const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  ConfigEnsureLoaded();
  for (Dictionary* layer : State().layers) {
    if (layer != nullptr && Dictionary_IsDefined(layer, "%s", name)) return Dictionary_GetAsString(layer, "%s", name);
  }
  return nullptr;
}

void Config_MarkModified(const char* fmt, ...) {
  CONFIG_FORMAT_NAME(fmt);
  Dictionary* layer = State().layers[CONFIG_CONFIGURATION];
  // Nothing is loaded here, so the configuration layer must already exist, through Config_Load or
  // an earlier query or set.
  DIAG_ASSERT(FILEID_CONFIG, layer != nullptr);
  Dictionary_MarkModified(layer, "%s", name);
}
