// Internals shared by the configuration's files.
#pragma once

#include <string>

// The recorded program path made absolute; empty when none is recorded.
std::string Config_ProgramFullPath();

// Layer indexes, in search order.
enum ConfigLayer {
  CONFIG_COMMAND_LINE = 0,
  CONFIG_CONFIGURATION = 1,
  CONFIG_USER_DEFAULTS = 2,
  CONFIG_USER_PREFERENCES = 3,
  CONFIG_HOST_DEFAULTS = 4,
  CONFIG_SITE_DEFAULTS = 5,
  CONFIG_LAYERS = 6,
};

struct Dictionary;
// The layer, created empty when it does not exist yet.
Dictionary* ConfigLayerCreate(int layer);
// The layer, or null.
Dictionary* ConfigLayerGet(int layer);
// Loads the layers when HOST DEFAULTS does not exist yet.
void ConfigEnsureLoaded();
// Whether the preferences file changed (its modification time or its
// bytes) since it was recorded at load or at the last own save, and
// recording it anew.
bool ConfigPreferencesChangedSince(const char* fileName);
void ConfigRecordPreferencesTime(const char* fileName);
// After an own save of `saved` to the preferences file: records the file
// and the line saved for each setting changed.
void ConfigRecordPreferencesSave(const char* fileName, Dictionary* saved);
// The line last saved by this process for the setting `name`, or null.
const std::string* ConfigPreferencesSavedLine(const char* name);
// Puts `dict` in the place of the layer; the old one stays allocated until
// the configuration is freed, so that strings taken from it stay valid.
void ConfigReplaceLayer(int layer, Dictionary* dict);
