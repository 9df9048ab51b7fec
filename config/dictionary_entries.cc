// Dictionary entries: creation, lookup, typed queries with defaults, sets,
// the one-time conversion of untyped text, removal under a prefix, the dump
// and error posting.
//
// Entries form a singly linked list in insertion order; beside it an index
// maps each case-folded name to its first entry, so that lookups (and the
// reader's duplicate check) stay constant-time on files of any size.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "config/dictionary_internal.h"
#include "msg/msg.h"
#include "platform/diag.h"

// Holds borrowed pointers: the entry list owns the entries, and the map only finds the earliest
// one of each folded name. Lookups, queries and sets all go through it, so every path that links
// or frees entries must update both. DictAppend adds to list and map together, Dictionary_Clear
// empties both, and Dictionary_RemovePrefixed rebuilds the map after its removals.
struct DictIndex {
  std::unordered_map<std::string, DictEntry*> first;
};

namespace {

// Brackets every add and the assignment step of every set: a dictionary
// change nested inside another is a fault.
int g_busy = 0;

// Scope guard over g_busy. The flag is global, so a change to one dictionary inside a change to
// another trips the assertion too. Anything that may post an error or add entries has to run
// before the guard is constructed.
class DictBusy {
 public:
  DictBusy() {
    DIAG_ASSERT(FILEID_DICTIONARY, g_busy == 0);
    g_busy = 1;
  }
  ~DictBusy() {
    DIAG_ASSERT(FILEID_DICTIONARY, g_busy == 1);
    g_busy = 0;
  }
  // A copy would run the destructor a second time and fail its assertion, so copying is ruled out.
  DictBusy(const DictBusy&) = delete;
  DictBusy& operator=(const DictBusy&) = delete;
};

// Folds only A to Z and leaves other bytes alone, so the result does not depend on the locale:
// "Foo.Bar" becomes "foo.bar". Index keys and looked-up names must both pass through here, or they
// would not meet.
std::string DictFold(const char* name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool DictEqualsFolded(const char* a, const char* b) {
  return DictFold(a) == DictFold(b);
}

// The buffer is taken as a reference to an array, so sizeof gives the full DICT_NAME_SIZE and not
// the size of a pointer.
[[gnu::format(printf, 2, 0)]] void DictFormatName(char (&name)[DICT_NAME_SIZE], const char* fmt, va_list ap) {
  DIAG_ASSERT(FILEID_DICTIONARY, fmt != nullptr);
  // After a formatting failure the buffer's contents cannot be relied on, so the name becomes
  // empty.
  if (std::vsnprintf(name, sizeof name, fmt, ap) < 0) name[0] = '\0';
}

char* DictStrdup(const char* text, const char* panicText) {
  char* copy = strdup(text);
  if (copy == nullptr) Panic("%s", panicText);
  return copy;
}

bool DictIsStringType(int type) { return type == DICT_ANY || type == DICT_STRING; }

void DictCheckType(int type) {
  if (type < DICT_ANY || type > DICT_TRISTATE) DIAG_NOTREACHED(FILEID_DICTIONARY);
}

// Copies a value given by address into a cell, duplicating strings.
DictValue DictCopyValue(const void* value, int type) {
  DictValue cell{};
  switch (type) {
    case DICT_ANY:
    case DICT_STRING: {
      // For the string types `value` is the address of a pointer, not the text itself. A null
      // pointer stays null and is not turned into an empty string.
      const char* s = *static_cast<const char* const*>(value);
      cell.s = s != nullptr ? DictStrdup(s, "DictionaryAddEntry: can't allocate memory\n") : nullptr;
      break;
    }
    case DICT_BOOL: cell.b = *static_cast<const bool*>(value); break;
    case DICT_LONG: cell.l = *static_cast<const int32_t*>(value); break;
    case DICT_DOUBLE: cell.d = *static_cast<const double*>(value); break;
    case DICT_TRISTATE: cell.t = *static_cast<const int32_t*>(value); break;
    default: DIAG_NOTREACHED(FILEID_DICTIONARY);
  }
  return cell;
}

// `type` must be the type the cell holds at this moment: the cell is a union, and freeing a number
// as if it were a string would hand its bits to free().
void DictFreeValue(DictValue& cell, int type) {
  if (DictIsStringType(type)) {
    std::free(cell.s);
    cell.s = nullptr;
  }
}

// Does not unlink anything. The caller must already have taken the entry out of the list, or be
// dropping the whole list, and must deal with its kept line and the index.
void DictFreeEntry(DictEntry* entry) {
  std::free(entry->name);
  DictFreeValue(entry->value, entry->type);
  delete entry;
}

// Null sorts before any string and equals only null, so a missing string differs from an empty
// one.
int DictCompareStrings(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  int c = std::strcmp(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool DictWordIs(const char* text, const char* const* words) {
  for (const char* const* w = words; *w != nullptr; ++w) {
    if (DictEqualsFolded(text, *w)) return true;
  }
  return false;
}

// The value of `text` as the type, and the message format when it does not
// fit (null when it does).
struct DictParsed {
  DictValue value;
  const char* problem;
};

// Fills in a value even when it reports a problem, so the caller always has something to store.
// The problem is returned as a format and not posted here, which lets the caller update the cell
// first.
DictParsed DictParseText(const char* text, int type) {
  DictParsed out{{}, nullptr};
  bool bad = false;
  switch (type) {
    case DICT_BOOL:
      out.value.b = DictParseBool(text, &bad) != 0;
      if (bad) out.problem = "Value `%s' for variable `%s'\nis not a valid boolean value\n";
      break;
    case DICT_TRISTATE:
      out.value.t = DictParseTriState(text, &bad);
      if (bad) out.problem = "Value `%s' for variable `%s'\nis not a valid tri-state value\n";
      break;
    case DICT_LONG: {
      char* end = nullptr;
      errno = 0;
      // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8. Empty text gives 0 without a
      // problem, because `end` then already stands on the terminating NUL.
      long long v = std::strtoll(text, &end, 0);
      bool range = errno == ERANGE || v > INT32_MAX || v < INT32_MIN;
      // Clamps instead of letting the cast wrap: "3000000000" is stored as 2147483647 and reported
      // as out of range. Trailing characters take precedence in the report, so "12abc" stores 12
      // and is called invalid.
      if (v > INT32_MAX) v = INT32_MAX;
      if (v < INT32_MIN) v = INT32_MIN;
      out.value.l = static_cast<int32_t>(v);
      if (*end != '\0') {
        out.problem = "Value `%s' for variable `%s'\nis not a valid integer value\n";
      } else if (range) {
        out.problem = "Value `%s' for variable `%s'\nis outside the range of an integer value\n";
      }
      break;
    }
    case DICT_DOUBLE: {
      char* end = nullptr;
      errno = 0;
      double v = std::strtod(text, &end);
      out.value.d = v;
      if (*end != '\0') {
        out.problem = "Value `%s' for variable `%s'\nis not a valid floating-point value\n";
      } else if (errno == ERANGE && std::isinf(v)) {
        out.problem = "Value `%s' for variable `%s'\nis outside the range of a floating-point value\n";
      }
      break;
    }
    default: DIAG_NOTREACHED(FILEID_DICTIONARY);
  }
  return out;
}

// Converts the untyped text `*cell` into `type` in place, reporting a bad text
// under `name`. The text is freed.
void DictConvertCell(DictValue& cell, int type, const char* name) {
  char* text = cell.s;
  if (type == DICT_STRING) return;  // the text becomes the string
  // A null text is parsed as an empty one, which makes a boolean or tri-state true and a number 0.
  DictParsed parsed = DictParseText(text != nullptr ? text : "", type);
  // The parsed value goes into the cell before the error is posted, because posting may query the
  // configuration again. The old text is kept until after the message, which still quotes it.
  cell = parsed.value;
  if (parsed.problem != nullptr) {
    // The problem formats are literals of DictParseText, each taking the
    // text and the name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    DictError(nullptr, parsed.problem, text != nullptr ? text : "", name);
#pragma GCC diagnostic pop
  }
  std::free(text);
}

DictEntry* DictFindFormatted(Dictionary* dict, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
DictEntry* DictFindFormatted(Dictionary* dict, const char* fmt, va_list ap) {
  char name[DICT_NAME_SIZE];
  DictFormatName(name, fmt, ap);
  return DictLookup(dict, name);
}

// Appends an already formatted name. Held under the busy counter.
DictEntry* DictAppend(Dictionary* dict, const char* name, int origin, const DictValue& cell, int type) {
  DictBusy busy;
  DIAG_ASSERT(FILEID_DICTIONARY, dict->firstEntry == nullptr || dict->lastEntry != nullptr);
  DictEntry* entry = new DictEntry{};
  entry->name = DictStrdup(name, "DictionaryAddEntry: can't allocate memory\n");
  entry->type = type;
  entry->value = cell;
  entry->modified = false;
  entry->origin = origin & 0xf;
  entry->line = nullptr;
  entry->next = nullptr;
  if (dict->lastEntry != nullptr) {
    dict->lastEntry->next = entry;
  } else {
    dict->firstEntry = entry;
  }
  dict->lastEntry = entry;
  // emplace does nothing when the key is already present, which is what makes the first entry of a
  // name win over later duplicates.
  dict->index->first.emplace(DictFold(entry->name), entry);
  return entry;
}

}  // namespace

Dictionary* Dictionary_Create() {
  Dictionary* dict = new (std::nothrow) Dictionary{};
  if (dict == nullptr) Panic("Dictionary_Create: unable to allocate memory");
  dict->index = new DictIndex;
  return dict;
}

void Dictionary_Free(Dictionary* dict) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  Dictionary_Clear(dict);
  delete dict->index;
  delete dict;
}

// Frees entries and lines but keeps the index object, so the dictionary can be filled again. Value
// addresses from Dictionary_Get and strings handed out earlier are dead afterwards. currentFile
// and currentLine are left alone, since the reader manages them.
void Dictionary_Clear(Dictionary* dict) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  for (DictEntry* e = dict->firstEntry; e != nullptr;) {
    DictEntry* next = e->next;
    DictFreeEntry(e);
    e = next;
  }
  for (DictLine* l = dict->firstLine; l != nullptr;) {
    DictLine* next = l->next;
    std::free(l->text);
    delete l;
    l = next;
  }
  dict->firstEntry = dict->lastEntry = nullptr;
  dict->firstLine = dict->lastLine = nullptr;
  dict->index->first.clear();
  dict->incomplete = false;
  dict->stoppedAtLine = 0;
}

DictEntry* DictLookup(Dictionary* dict, const char* name) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  auto it = dict->index->first.find(DictFold(name));
  return it != dict->index->first.end() ? it->second : nullptr;
}

bool Dictionary_IsDefined(Dictionary* dict, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  va_list ap;
  va_start(ap, fmt);
  DictEntry* entry = DictFindFormatted(dict, fmt, ap);
  va_end(ap);
  return entry != nullptr;
}

DictEntry* DictionaryAddEntry(Dictionary* dict, int origin, const void* value, int type, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  DIAG_ASSERT(FILEID_DICTIONARY, fmt != nullptr);
  DictCheckType(type);
  char name[DICT_NAME_SIZE];
  va_list ap;
  va_start(ap, fmt);
  DictFormatName(name, fmt, ap);
  va_end(ap);
  return DictAppend(dict, name, origin, DictCopyValue(value, type), type);
}

DictEntry* DictAddEntry(Dictionary* dict, char* name, char* value, int origin) {
  DictValue cell{};
  cell.s = value;
  // The name is cut like every formatted name.
  if (std::strlen(name) >= DICT_NAME_SIZE) name[DICT_NAME_SIZE - 1] = '\0';
  DictEntry* entry = DictAppend(dict, name, origin, cell, DICT_ANY);
  // DictAppend made its own copy of the name, so this one is released here. The value was not
  // copied and now belongs to the entry.
  std::free(name);
  return entry;
}

void DictConvertEntry(DictEntry* entry, int type) {
  DIAG_ASSERT(FILEID_DICTIONARY, entry != nullptr);
  DIAG_ASSERT(FILEID_DICTIONARY, entry->type == DICT_ANY);
  DIAG_ASSERT(FILEID_DICTIONARY, type != DICT_ANY);
  DictCheckType(type);
  // The type changes before the conversion, so a query of the same entry made while the error is
  // being posted finds it typed and does not convert, and free, the text a second time.
  entry->type = type;
  DictConvertCell(entry->value, type, entry->name);
}

namespace {

// The entry named by `fmt` that a query or a change of a value of `type`
// works on; when there is none, a new one of that type from `origin`,
// holding a copy of `value`, and *appended is set.
[[gnu::format(printf, 5, 0)]] DictEntry* DictFindOrAppend(Dictionary* dict, int type, const void* value, int origin,
                                                         const char* fmt, va_list ap, bool* appended) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  DictCheckType(type);
  char name[DICT_NAME_SIZE];
  DictFormatName(name, fmt, ap);
  DictEntry* entry = DictLookup(dict, name);
  *appended = entry == nullptr;
  // An existing entry is returned as it is, with `value` ignored and its type possibly different
  // from `type`; the callers settle that. The value is copied before DictAppend opens its busy
  // scope.
  return entry != nullptr ? entry : DictAppend(dict, name, origin, DictCopyValue(value, type), type);
}

}  // namespace

// The returned address points into the entry, so later sets show through it until the entry is
// removed or the dictionary cleared. The text "0x10" first queried as DICT_LONG is replaced by 16,
// and later queries find the type matching and skip the conversion. Converting does not mark the
// entry modified.
void* Dictionary_Get(Dictionary* dict, const void* defaultValue, int type, const char* fmt, ...) {
  bool appended = false;
  va_list ap;
  va_start(ap, fmt);
  DictEntry* entry = DictFindOrAppend(dict, type, defaultValue, DICT_ORIGIN_DEFAULT, fmt, ap, &appended);
  va_end(ap);
  if (!appended && entry->type != type) {
    DIAG_ASSERT(FILEID_DICTIONARY, entry->type == DICT_ANY);
    DictConvertEntry(entry, type);
  }
  return &entry->value;
}

void Dictionary_Set(Dictionary* dict, const void* value, int type, const char* fmt, ...) {
  bool appended = false;
  va_list ap;
  va_start(ap, fmt);
  DictEntry* entry = DictFindOrAppend(dict, type, value, DICT_ORIGIN_SAVED, fmt, ap, &appended);
  va_end(ap);
  if (appended) {
    // DictAppend already stored the value and the saved origin, but it creates entries unmodified.
    entry->modified = true;
    return;
  }
  // Conversions (and the errors they post, which look texts up in the
  // configuration and may add entries) happen before the busy step.
  DictValue cell = DictCopyValue(value, type);
  int cellType = type;
  if (entry->type == DICT_ANY && type != DICT_ANY) {
    DictConvertEntry(entry, type);
  } else if (type == DICT_ANY && entry->type != DICT_ANY) {
    // Here the entry keeps its type and the new text adapts to it: setting the text "yes" on a
    // boolean entry stores true.
    DictConvertCell(cell, entry->type, entry->name);
    cellType = entry->type;
  }
  DIAG_ASSERT(FILEID_DICTIONARY, cellType == entry->type);
  {
    DictBusy busy;
    // An equal value keeps the old cell and drops the new copy, so string pointers handed out
    // earlier stay valid. A different value frees the old string. Either way the entry ends up
    // modified and saved.
    if (DictCompareValue(entry, &cell, cellType) != 0) {
      DictFreeValue(entry->value, entry->type);
      entry->value = cell;
    } else {
      DictFreeValue(cell, cellType);
    }
    entry->modified = true;
    entry->origin = DICT_ORIGIN_SAVED;
  }
}

int DictCompareValue(const DictEntry* entry, const void* value, int type) {
  switch (type) {
    case DICT_ANY:
    case DICT_STRING: return DictCompareStrings(entry->value.s, *static_cast<const char* const*>(value));
    case DICT_BOOL: {
      int a = entry->value.b, b = *static_cast<const bool*>(value);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    case DICT_LONG:
    case DICT_TRISTATE: {
      int32_t a = entry->value.l, b = *static_cast<const int32_t*>(value);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    case DICT_DOUBLE: {
      double a = entry->value.d, b = *static_cast<const double*>(value);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    default: DIAG_NOTREACHED(FILEID_DICTIONARY);
  }
}

// Strings come back as the cell's own pointer, which may be null, and booleans as literals.
// Numbers share the static buffer, so a caller must copy one before asking for the next.
const char* DictValueToString(const void* value, int type) {
  static char number[64];
  switch (type) {
    case DICT_ANY:
    case DICT_STRING: return *static_cast<const char* const*>(value);
    case DICT_BOOL: return *static_cast<const bool*>(value) ? "true" : "false";
    case DICT_LONG:
      std::snprintf(number, sizeof number, "%ld", static_cast<long>(*static_cast<const int32_t*>(value)));
      return number;
    case DICT_DOUBLE:
      // %g keeps six significant digits: 0.1234567 comes out as "0.123457".
      std::snprintf(number, sizeof number, "%g", *static_cast<const double*>(value));
      return number;
    case DICT_TRISTATE:
      switch (*static_cast<const int32_t*>(value)) {
        case 1: return "true";
        case 0: return "false";
        case -1: return "default";
        default: DIAG_NOTREACHED(FILEID_DICTIONARY);
      }
    default: DIAG_NOTREACHED(FILEID_DICTIONARY);
  }
}

const char* Dictionary_GetAsString(Dictionary* dict, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  va_list ap;
  va_start(ap, fmt);
  DictEntry* entry = DictFindFormatted(dict, fmt, ap);
  va_end(ap);
  return entry != nullptr ? DictValueToString(&entry->value, entry->type) : nullptr;
}

int DictParseBool(const char* text, bool* bad) {
  static const char* const kTrue[] = {"true", "t", "yes", "y", "on", nullptr};
  static const char* const kFalse[] = {"false", "f", "no", "n", "off", nullptr};
  if (bad != nullptr) *bad = false;
  // Empty text counts as true. Words match in any case; of the digits only "1" and "0" are
  // accepted, so "2" is bad and yields 0.
  if (text[0] == '\0' || DictWordIs(text, kTrue) || std::strcmp(text, "1") == 0) return 1;
  if (DictWordIs(text, kFalse) || std::strcmp(text, "0") == 0) return 0;
  if (bad != nullptr) *bad = true;
  return 0;
}

int DictParseTriState(const char* text, bool* bad) {
  static const char* const kDefault[] = {"default", "dontcare", "auto", nullptr};
  bool notBool = false;
  int value = DictParseBool(text, &notBool);
  // A text is bad only if it is neither a boolean nor a default word: "auto" fails DictParseBool
  // but gives -1, while "maybe" gives 0 and sets *bad. Empty text is 1, as for a boolean.
  bool unknown = notBool && !DictWordIs(text, kDefault);
  if (bad != nullptr) *bad = unknown;
  if (!notBool) return value;
  return unknown ? 0 : -1;
}

DictEntry* Dictionary_SetFromString(Dictionary* dict, const char* text) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  // Splits at the first "=", so "a=b=c" names "a" with the value "b=c". Blanks and quotes are kept
  // as given, unlike in a file line.
  const char* eq = std::strchr(text, '=');
  std::string name = eq != nullptr ? std::string(text, eq) : std::string(text);
  const char* value = eq != nullptr && eq[1] != '\0' ? eq + 1 : "true";
  DictValue cell{};
  cell.s = DictStrdup(value, "Dictionary_SetFromString: couldn't allocate memory\n");
  char cut[DICT_NAME_SIZE];
  std::snprintf(cut, sizeof cut, "%s", name.c_str());
  return DictAppend(dict, cut, DICT_ORIGIN_EXTERNAL, cell, DICT_ANY);
}

void Dictionary_RemovePrefixed(Dictionary* dict, const char* prefix, bool value) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  std::string folded = DictFold(prefix);
  // `link` addresses the pointer that leads to the current entry, so unlinking the first entry
  // needs no special case. After a removal it stays put, since it already leads to the next entry.
  DictEntry** link = &dict->firstEntry;
  while (*link != nullptr) {
    DictEntry* e = *link;
    // A name shorter than the prefix compares unequal, and an empty prefix matches every name.
    if (DictFold(e->name).compare(0, folded.size(), folded) != 0) {
      link = &e->next;
      continue;
    }
    // Untyped text must become a boolean before it can be compared. Entries that are then kept
    // stay boolean, so a later query for another type fails the assertion in Dictionary_Get.
    if (e->type == DICT_ANY) DictConvertEntry(e, DICT_BOOL);
    if (e->type == DICT_BOOL && e->value.b == value) {
      *link = e->next;
      if (e->line != nullptr) {
        // The line is only marked here and freed in the pass over the lines below. Its link is
        // cleared because the entry is about to be freed.
        e->line->removed = true;
        e->line->entry = nullptr;
      }
      DictFreeEntry(e);
      continue;
    }
    link = &e->next;
  }
  // The tail may have been removed, and DictAppend links new entries through lastEntry, so it is
  // found again by walking the list.
  dict->lastEntry = nullptr;
  for (DictEntry* e = dict->firstEntry; e != nullptr; e = e->next) dict->lastEntry = e;
  DictLine** lineLink = &dict->firstLine;
  dict->lastLine = nullptr;
  while (*lineLink != nullptr) {
    DictLine* l = *lineLink;
    if (l->removed) {
      *lineLink = l->next;
      std::free(l->text);
      delete l;
      continue;
    }
    dict->lastLine = l;
    lineLink = &l->next;
  }
  // The map may still point at freed entries, and removing the first entry of a name can bring a
  // later duplicate forward. Rebuilding in list order restores the first-wins rule.
  dict->index->first.clear();
  for (DictEntry* e = dict->firstEntry; e != nullptr; e = e->next) {
    dict->index->first.emplace(DictFold(e->name), e);
  }
}

bool Dictionary_IsModified(Dictionary* dict) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  for (DictEntry* e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->modified) return true;
  }
  return false;
}

void Dictionary_MarkModified(Dictionary* dict, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  va_list ap;
  va_start(ap, fmt);
  DictEntry* entry = DictFindFormatted(dict, fmt, ap);
  va_end(ap);
  // An unknown name is ignored and no entry is created. For a known one the value stays, but an
  // entry created from a query's default now counts as saved.
  if (entry == nullptr) return;
  entry->modified = true;
  entry->origin = DICT_ORIGIN_SAVED;
}

void Dictionary_Dump(Dictionary* dict) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  for (DictEntry* e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->origin == DICT_ORIGIN_DEFAULT) continue;
    switch (e->type) {
      case DICT_ANY:
      case DICT_STRING: Log("DICT %25s = %s\n", e->name, e->value.s != nullptr ? e->value.s : ""); break;
      case DICT_BOOL: Log("DICT %25s = %s\n", e->name, e->value.b ? "TRUE" : "FALSE"); break;
      case DICT_LONG:
      // Tri-states share the int32_t storage of `l` and are logged as 1, 0 or -1, not as words.
      case DICT_TRISTATE: Log("DICT %25s = %li\n", e->name, static_cast<long>(e->value.l)); break;
      case DICT_DOUBLE: Log("DICT %25s = %g\n", e->name, e->value.d); break;
      default: Log("DICT %25s = <unknown parameter type>\n", e->name); break;
    }
  }
}

void DictError(Dictionary* dict, const char* fmt, ...) {
  // Messages are cut to 199 characters, so a long value quoted in an error may push out the text
  // after it.
  char text[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (dict != nullptr && dict->currentFile != nullptr) {
    Msg_Post(MSG_ERROR, "msg.dictionary.errorfileline", "Dictionary Error\nFile: %s   Line: %i\n%s",
             dict->currentFile, dict->currentLine, text);
  } else {
    Msg_Post(MSG_ERROR, "msg.dictionary.error", "Dictionary Error\n%s", text);
  }
}

// The line owns `text` from here on, until Dictionary_Clear or Dictionary_RemovePrefixed frees it.
// Line and entry point at each other; entries read from an included file get no line, because the
// reader keeps only top-level lines.
void DictAddLine(Dictionary* dict, char* text, size_t length, DictEntry* entry) {
  DictLine* line = new DictLine{text, entry, nullptr, false, length};
  if (dict->lastLine != nullptr) {
    dict->lastLine->next = line;
  } else {
    dict->firstLine = line;
  }
  dict->lastLine = line;
  if (entry != nullptr) entry->line = line;
}
