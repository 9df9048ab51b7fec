// The process-wide configuration: six layers of dictionaries searched in a
// fixed order (command line, configuration, ~/.pelnix/config,
// ~/.pelnix/preferences, /etc/pelnix/config, the site file under "libdir"),
// loaded at the first query or set.
//
// Every query carries its own default and takes the setting's name as a
// printf format and its arguments. Strings answered by Config_GetString
// belong to the configuration; Config_GetPath answers a new string the
// caller frees.
#pragma once

bool Config_GetBool(bool defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int Config_GetLong(int defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
double Config_GetDouble(double defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int Config_GetTriState(int defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* Config_GetString(const char* defaultValue, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
char* Config_GetPath(const char* defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void Config_SetBool(bool value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetLong(int value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetDouble(double value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetTriState(int value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetString(const char* value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Forgets every layer and the loaded flag, so that the next query loads the
// files again. For tests only: the product loads once per process.
void Config_ResetForTest();
