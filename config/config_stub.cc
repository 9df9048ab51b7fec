// Placeholder until the configuration layers exist: every query answers its
// default, every set is accepted and forgotten.
#include "config/config.h"

#include <cstdlib>
#include <cstring>

bool Config_GetBool(bool defaultValue, const char*, ...) { return defaultValue; }
int Config_GetLong(int defaultValue, const char*, ...) { return defaultValue; }
double Config_GetDouble(double defaultValue, const char*, ...) { return defaultValue; }
int Config_GetTriState(int defaultValue, const char*, ...) { return defaultValue; }
const char* Config_GetString(const char* defaultValue, const char*, ...) { return defaultValue; }
char* Config_GetPath(const char* defaultValue, const char*, ...) {
  return defaultValue != nullptr ? strdup(defaultValue) : nullptr;
}
void Config_SetBool(bool, const char*, ...) {}
void Config_SetLong(int, const char*, ...) {}
void Config_SetDouble(double, const char*, ...) {}
void Config_SetTriState(int, const char*, ...) {}
void Config_SetString(const char*, const char*, ...) {}
void Config_ResetForTest() {}
