// The process-wide configuration: six layers of dictionaries searched in a
// fixed order (command line, configuration, ~/.pelnix/config,
// ~/.pelnix/preferences, /etc/pelnix/config, the site file under "libdir"),
// loaded at the first query or set.
//
// Every query carries its own default and takes the setting's name as a
// printf format and its arguments. A name whose format begins with "hint."
// or "pref." is a preference: its default and its sets live in the user
// preferences layer, which Config_SavePreferences writes. Strings answered
// by Config_GetString and the address queries belong to the configuration;
// Config_GetPath and Config_ExpandFileName answer new strings the caller
// frees with free().
#pragma once

#include <cstdint>

struct Dictionary;
struct DictEntry;
struct MsgButton;

// The buttons of the question asked before saving preferences that another
// program changed: 0 "Save anyway", 1 "Do not save", 2 "Save as ...".
extern const MsgButton SavePreferencesButtons[];

// Typed queries: the value of the first layer holding the name, converted
// once from its text; a missing name is created with the default (in the
// preferences layer for a preference, else in the configuration layer).
const char* Config_GetRaw(const char* defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool Config_GetBool(bool defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int Config_GetLong(int defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
double Config_GetDouble(double defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int Config_GetTriState(int defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* Config_GetString(const char* defaultValue, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// The string setting expanded (~, ~user, $VAR); null when it holds none or
// the expansion fails (the reason is appended to the pending text).
char* Config_GetPath(const char* defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The same queries answering the address of the stored value, valid until
// the entry changes or the configuration is freed.
char** Config_GetRawRef(const char* defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char** Config_GetStringRef(const char* defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool* Config_GetBoolRef(bool defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t* Config_GetLongRef(int defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
double* Config_GetDoubleRef(double defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t* Config_GetTriStateRef(int defaultValue, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Sets go to the preferences layer for a preference, else to the
// configuration layer; a layer searched earlier that holds the name still
// wins over them.
void Config_SetRaw(const char* value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetBool(bool value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetLong(int value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetDouble(double value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetTriState(int value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetString(const char* value, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The text form of the value in the first layer holding the name, or null;
// creates and converts nothing.
const char* Config_GetAsText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Marks the name's entry of the configuration layer modified (so that
// Config_Write writes it).
void Config_MarkModified(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// True for a name format beginning with "hint." or "pref." (case kept).
bool Config_IsPreference(const char* fmt);

// Loads the layers once per process (later calls do nothing) and installs
// the configuration's lookups into the message layer, so that configured
// message texts and hint switches apply. A program calls it at its start;
// the first query or set calls it otherwise.
void Config_Load();
// A new dictionary read from the expanded file name; empty when the file is
// missing or unreadable (silently).
Dictionary* Config_LoadFile(const char* fileName);
// One setting as a file read by Config_Load gives it: the file (expanded
// name), its line there (0 when a file it includes gives it), its name and
// its value as text. Valid during the visit only.
struct ConfigFileSetting {
  const char* file;
  int line;
  const char* name;
  const char* text;
};
// Calls `visit` for every setting of the files Config_Load read, file by
// file in the order searched; changes nothing.
void Config_VisitFileSettings(void (*visit)(void* ctx, const ConfigFileSetting* setting), void* ctx);
// True when a boolean setting takes `text` as true or false.
bool Config_IsBoolText(const char* text);
// Frees every layer and takes the lookups out of the message layer. The
// files are not read again in this process.
void Config_Free();
// Log lines for every layer.
void Config_Dump();

// Expands a leading "~" or "~user" and "$VAR" components (at most 16
// components). A new string, or null after appending the reason.
char* Config_ExpandFileName(const char* fileName);

// Saves the preferences layer to ~/.pelnix/preferences when any of its
// entries changed, asking first when another program changed the file since
// it was read (at end of input: "Do not save"). True when saved, nothing to
// save, or the user chose not to; false after appending the reason.
bool Config_SavePreferences();
// Forgets every switched-off hint (entries "hint*" holding false) in the
// preferences layer.
void Config_ResetHints();
// Adds a name=value setting (a bare name means "true") to the command-line
// layer, which wins over all others.
DictEntry* Config_SetFromString(const char* text);
// Reads the configuration layer from a file, as named ("-": standard input).
void Config_Read(const char* fileName);
// Writes the configuration layer to a file with an interpreter line naming
// the program, made executable. False after appending the reason.
bool Config_Write(const char* fileName);

// Records the program's path (argv[0]) for the interpreter line of written
// configuration files; the first path recorded stays.
void Config_SetProgramPath(const char* path);

// Where the host defaults file and the default site directory are. The
// product never changes them; the test build's copy of a tool sets them
// before main, and unit tests set them directly. Null keeps the built-in
// "/etc/pelnix/config" and "/usr/local/lib/pelnix".
void Config_SetSystemPaths(const char* hostFile, const char* libdir);

// Forgets every layer, the loaded flag and the recorded paths, so that the
// next query loads the files again. For tests only: the product loads once
// per process.
void Config_ResetForTest();
