// Dictionaries: ordered stores of named, typed values that also keep the
// lines of the file they were read from, so that a file can be written back
// with only the changed lines replaced.
//
// Values arrive as text (a file line, a name=value string) or typed (a query
// with a default, a set). Text stays untyped (DICT_ANY) until the first typed
// query or set converts it, once, into the type asked for. Names are compared
// without regard to case (ASCII); the first entry of a name wins.
//
// Every operation that names an entry takes a printf format and its
// arguments; the name is formatted into 1024 bytes, so a longer name is cut
// to 1023 characters. Strings handed out belong to the dictionary.
//
// Entries: config/dictionary_entries.cc; reader: config/dictionary_reader.cc;
// writer: config/dictionary_writer.cc.
#pragma once

#include <cstddef>
#include <cstdint>

enum DictType : int {
  DICT_ANY = 0,
  DICT_STRING = 1,
  DICT_BOOL = 2,
  DICT_LONG = 3,
  DICT_DOUBLE = 4,
  DICT_TRISTATE = 5,
};

// Where an entry came from; decides what the dump and the writer do with it.
enum DictOrigin : int {
  DICT_ORIGIN_SAVED = 0,     // set or marked by the program: written by the writer
  DICT_ORIGIN_DEFAULT = 1,   // created by a query's default: never written or dumped
  DICT_ORIGIN_EXTERNAL = 2,  // from a file or a name=value string: never a new line
};

inline constexpr int DICT_NAME_SIZE = 1024;

// The value cell. Strings (DICT_ANY, DICT_STRING) are malloc'd and owned by
// the entry; a DICT_STRING may hold none.
union DictValue {
  char* s;
  bool b;
  int32_t l;
  double d;
  int32_t t;  // 1, 0 or -1
};

struct DictLine;
struct DictIndex;

struct DictEntry {
  char* name;  // as first given, case kept
  int type;
  DictValue value;
  bool modified;
  int origin;
  DictLine* line;  // the kept line this entry was defined on, or null
  DictEntry* next;
};

struct DictLine {
  char* text;        // the raw line, newline included
  DictEntry* entry;  // defined on this line, or null
  DictLine* next;
  bool removed;
  size_t length;  // of text: a line kept after a read error may hold NUL bytes
};

struct Dictionary {
  DictEntry* firstEntry;
  DictEntry* lastEntry;
  DictLine* firstLine;
  DictLine* lastLine;
  char* currentFile;  // the file being read, or null
  int currentLine;
  DictIndex* index;  // first entry of each folded name, for constant-time lookup
  bool incomplete;   // the last read stopped on a read error: its kept lines lack the rest
  int stoppedAtLine;  // the last read stopped at an error on this line of the top-level file (0: none)
};

Dictionary* Dictionary_Create();
void Dictionary_Free(Dictionary* dict);
void Dictionary_Clear(Dictionary* dict);

bool Dictionary_IsDefined(Dictionary* dict, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The address of the value cell of the named entry, created from `*defaultValue`
// with origin DICT_ORIGIN_DEFAULT when missing; an untyped entry is converted
// to `type` first (a bad text is reported, the partial value kept). For the
// string types `defaultValue` points at a string pointer, which may be null.
// Asserted: a typed entry is asked with its own type.
void* Dictionary_Get(Dictionary* dict, const void* defaultValue, int type, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Sets the named entry to `*value` of `type` (DICT_ANY: a text converted to the
// entry's type); the entry ends modified with origin DICT_ORIGIN_SAVED.
void Dictionary_Set(Dictionary* dict, const void* value, int type, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The text form of the named value, without converting; null when missing.
// Numbers live in one buffer shared by all dictionaries.
const char* Dictionary_GetAsString(Dictionary* dict, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends an untyped entry of origin DICT_ORIGIN_EXTERNAL from "name=value"
// (no "=" or nothing after it: "true"), without looking for an existing one.
DictEntry* Dictionary_SetFromString(Dictionary* dict, const char* text);

// Removes every boolean entry whose name begins with `prefix` (case
// ignored) and whose value is `value`, with the line it was read from.
void Dictionary_RemovePrefixed(Dictionary* dict, const char* prefix, bool value);

bool Dictionary_IsModified(Dictionary* dict);
void Dictionary_MarkModified(Dictionary* dict, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Dictionary_Dump(Dictionary* dict);

// Reads `fileName` ("-": standard input; null: just clears) into `dict`,
// replacing its entries and kept lines; entries get `origin`. Errors are
// posted with the file and line (DictError).
void Dictionary_Read(Dictionary* dict, const char* fileName, int origin);
// Writes `dict` to `fileName`: kept lines as read, changed entries rewritten
// in place, entries the program set appended. The file is replaced whole
// through a private temporary beside it (fsync, then rename keeping the old
// file's mode), so a failure or a crash leaves the old file or the new one.
// With `interpreter`, a first line "#!" and the program's path, and the file
// becomes executable for whoever may read it. False, with the reason
// appended to the pending message text, on failure; a dictionary whose
// last read stopped on a read error is not written (its lines are not all
// known).
bool Dictionary_Write(Dictionary* dict, const char* fileName, bool interpreter);
