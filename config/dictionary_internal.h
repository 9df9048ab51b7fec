// Internals shared by the dictionary's entries, reader and writer.
#pragma once

#include <string>

#include "config/dictionary.h"

// Appends a new entry (no lookup): name formatted, not modified, `origin`
// (low four bits), the value copied by its type (strings duplicated).
DictEntry* DictionaryAddEntry(Dictionary* dict, int origin, const void* value, int type, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The first entry named `name` (case ignored), or null.
DictEntry* DictLookup(Dictionary* dict, const char* name);
// Converts an untyped entry to `type`, reporting a text that does not fit.
void DictConvertEntry(DictEntry* entry, int type);
const char* DictValueToString(const void* value, int type);
int DictParseBool(const char* text, bool* bad);
int DictParseTriState(const char* text, bool* bad);
int DictCompareValue(const DictEntry* entry, const void* value, int type);
// Posts a dictionary error, naming the file and line while `dict` is read.
void DictError(Dictionary* dict, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends a kept line (taking `text`, `length` bytes and a NUL) linked to
// `entry` (may be null).
void DictAddLine(Dictionary* dict, char* text, size_t length, DictEntry* entry);
// Appends an untyped entry taking `name` and `value` (both malloc'd).
DictEntry* DictAddEntry(Dictionary* dict, char* name, char* value, int origin);

// The bytes Dictionary_Write writes after its interpreter line.
std::string DictFormat(Dictionary* dict);
// The text DictWriteEntry writes for one entry.
std::string DictEntryText(const DictEntry* entry);
