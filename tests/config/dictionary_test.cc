// Dictionary entries: conversions of text to each type, defaults, sets,
// name=value strings, removal under a prefix.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/dictionary_internal.h"
#include "tests/config/config_test_util.h"

namespace {

using configtest::g_recorded;

using DictionaryTest = configtest::DictionaryFixture;

struct ConversionCase {
  const char* text;
  int type;
  double expected;  // the value, as a number (booleans 0/1)
  const char* problem;  // end of the posted message, or "" for none
};

// Several rows pin both a value and a complaint. "12abc" keeps the 12 read before the bad
// character, and 2147483648, one past INT32_MAX, is clamped to INT32_MAX. "010" is read as octal,
// giving 8, and "0x10" as hexadecimal, giving 16. For booleans the whole text must match, so "01"
// and " 1" are refused and give 0.
const ConversionCase kConversions[] = {
    {"", DICT_BOOL, 1, ""},
    {"Yes", DICT_BOOL, 1, ""},
    {"ON", DICT_BOOL, 1, ""},
    {"t", DICT_BOOL, 1, ""},
    {"1", DICT_BOOL, 1, ""},
    {"off", DICT_BOOL, 0, ""},
    {"0", DICT_BOOL, 0, ""},
    {" 1", DICT_BOOL, 0, "is not a valid boolean value\n"},
    {"01", DICT_BOOL, 0, "is not a valid boolean value\n"},
    {"", DICT_LONG, 0, ""},
    {"0x10", DICT_LONG, 16, ""},
    {"010", DICT_LONG, 8, ""},
    {"-42", DICT_LONG, -42, ""},
    {"12abc", DICT_LONG, 12, "is not a valid integer value\n"},
    {"2147483648", DICT_LONG, INT32_MAX, "is outside the range of an integer value\n"},
    {"-99999999999999999999999", DICT_LONG, INT32_MIN, "is outside the range of an integer value\n"},
    {"", DICT_DOUBLE, 0, ""},
    {"2.5", DICT_DOUBLE, 2.5, ""},
    {"2.5x", DICT_DOUBLE, 2.5, "is not a valid floating-point value\n"},
    {"1e999", DICT_DOUBLE, HUGE_VAL, "is outside the range of a floating-point value\n"},
    {"DEFAULT", DICT_TRISTATE, -1, ""},
    {"dontcare", DICT_TRISTATE, -1, ""},
    {"Auto", DICT_TRISTATE, -1, ""},
    {"no", DICT_TRISTATE, 0, ""},
    {"y", DICT_TRISTATE, 1, ""},
    {"maybe", DICT_TRISTATE, 0, "is not a valid tri-state value\n"},
};

// Reads the cell through the type it was queried with and widens it to double, which holds every
// int32_t exactly, so one comparison serves all rows. An unlisted type gives NAN, which equals
// nothing and so fails the expectation.
double CellValue(const void* cell, int type) {
  switch (type) {
    case DICT_BOOL: return *static_cast<const bool*>(cell);
    case DICT_LONG:
    case DICT_TRISTATE: return *static_cast<const int32_t*>(cell);
    case DICT_DOUBLE: return *static_cast<const double*>(cell);
  }
  return NAN;
}

TEST_F(DictionaryTest, TextConvertsOnceToTheTypeOfTheFirstQuery) {
  for (const ConversionCase& c : kConversions) {
    SCOPED_TRACE(std::string("text '") + c.text + "' type " + std::to_string(c.type));
    Dictionary_Clear(dict);
    g_recorded.posts.clear();
    DictAddEntry(dict, strdup("Value"), strdup(c.text), DICT_ORIGIN_EXTERNAL);
    double zero = 0;
    int32_t zeroInt = 0;
    bool no = false;
    // The default goes in as an untyped pointer, so it must point at a variable of the queried
    // type; the int32_t serves both DICT_LONG and DICT_TRISTATE. All the defaults are zero, so the
    // row with "" as a boolean, which expects 1, shows that the stored text was used and not the
    // default.
    const void* def = c.type == DICT_DOUBLE ? static_cast<const void*>(&zero)
                      : c.type == DICT_BOOL ? static_cast<const void*>(&no)
                                            : static_cast<const void*>(&zeroInt);
    // The entry was added as "Value" and is queried as "value" and later "VALUE", so the lookups
    // must ignore case. The message still quotes the stored spelling.
    void* cell = Dictionary_Get(dict, def, c.type, "value");
    EXPECT_EQ(CellValue(cell, c.type), c.expected);
    if (c.problem[0] == '\0') {
      EXPECT_TRUE(g_recorded.posts.empty());
    } else {
      // Asserted, not just expected, because posts[0] is read next and must exist.
      ASSERT_EQ(g_recorded.posts.size(), 1u);
      EXPECT_EQ(g_recorded.posts[0].id, "msg.dictionary.error");
      // Posting drops the one trailing newline.
      std::string problem = std::string(c.problem, std::strlen(c.problem) - 1);
      EXPECT_EQ(g_recorded.posts[0].text,
                std::string("Dictionary Error\nValue `") + c.text + "' for variable `Value'\n" + problem);
    }
    // Converted for good: the next query neither parses nor reports again.
    g_recorded.posts.clear();
    EXPECT_EQ(CellValue(Dictionary_Get(dict, def, c.type, "VALUE"), c.type), c.expected);
    EXPECT_TRUE(g_recorded.posts.empty());
    // The type sticks even when the text was faulty: after the first query "12abc" is a DICT_LONG
    // entry holding 12.
    EXPECT_EQ(DictLookup(dict, "value")->type, c.type);
  }
}

// The first query creates the entry with its default, true. The second passes false and still gets
// true, because the entry now exists. The name keeps the first query's spelling, and an entry made
// from a default does not mark the dictionary as modified.
TEST_F(DictionaryTest, FirstQueryOfAMissingNameDecidesItsDefault) {
  bool yes = true, no = false;
  EXPECT_TRUE(*static_cast<bool*>(Dictionary_Get(dict, &yes, DICT_BOOL, "disk.%s", "locking")));
  EXPECT_TRUE(*static_cast<bool*>(Dictionary_Get(dict, &no, DICT_BOOL, "Disk.Locking")));
  DictEntry* e = DictLookup(dict, "DISK.LOCKING");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "disk.locking");
  EXPECT_EQ(e->origin, DICT_ORIGIN_DEFAULT);
  EXPECT_FALSE(e->modified);
  EXPECT_FALSE(Dictionary_IsModified(dict));
  // A string default is copied; none gives an entry without a string.
  const char* none = nullptr;
  // A string cell holds a char*, so the default is passed as a pointer to a char*, here one that
  // is null.
  EXPECT_EQ(*static_cast<char**>(Dictionary_Get(dict, &none, DICT_STRING, "tmpDirectory")), nullptr);
  EXPECT_EQ(Dictionary_GetAsString(dict, "missing"), nullptr);
}

// "flag=yes" starts as untyped external text. Setting it to true changes no meaning, yet it must
// mark the entry modified, type it as a boolean and move its origin to saved.
TEST_F(DictionaryTest, SetMarksModifiedEvenWithTheSameValue) {
  Dictionary_SetFromString(dict, "flag=yes");
  bool yes = true;
  Dictionary_Set(dict, &yes, DICT_BOOL, "flag");
  DictEntry* e = DictLookup(dict, "flag");
  EXPECT_TRUE(e->modified);
  EXPECT_EQ(e->origin, DICT_ORIGIN_SAVED);
  EXPECT_EQ(e->type, DICT_BOOL);
  EXPECT_TRUE(e->value.b);

  // A text set on a typed entry is converted to the entry's type.
  int32_t seven = 7;
  Dictionary_Set(dict, &seven, DICT_LONG, "count");
  const char* text = "0x20";
  // DICT_ANY says that the value is text. The entry is already DICT_LONG, so "0x20" is stored as 2
  // * 16 = 32 and reads back as "32", not as the text that was set.
  Dictionary_Set(dict, &text, DICT_ANY, "count");
  EXPECT_EQ(DictLookup(dict, "count")->value.l, 32);
  EXPECT_STREQ(Dictionary_GetAsString(dict, "count"), "32");

  // Strings are copied and compared; the old one is replaced.
  const char* a = "alpha";
  Dictionary_Set(dict, &a, DICT_STRING, "s");
  std::string b = "beta";
  const char* bp = b.c_str();
  Dictionary_Set(dict, &bp, DICT_STRING, "s");
  // Changes the caller's string after the set; reading "beta" below proves that the dictionary
  // holds its own copy.
  b = "gone";
  EXPECT_STREQ(Dictionary_GetAsString(dict, "s"), "beta");
}

TEST_F(DictionaryTest, TextForms) {
  double pi = 3.14159265;
  Dictionary_Set(dict, &pi, DICT_DOUBLE, "pi");
  // Six significant digits are kept, so 3.14159265 comes back as 3.14159.
  EXPECT_STREQ(Dictionary_GetAsString(dict, "pi"), "3.14159");
  int32_t states[] = {1, 0, -1};
  const char* forms[] = {"true", "false", "default"};
  for (int i = 0; i < 3; ++i) {
    Dictionary_Set(dict, &states[i], DICT_TRISTATE, "tri%d", i);
    EXPECT_STREQ(Dictionary_GetAsString(dict, "tri%d", i), forms[i]);
  }
  // An untyped text comes back unchanged, without conversion.
  Dictionary_SetFromString(dict, "octal=010");
  EXPECT_STREQ(Dictionary_GetAsString(dict, "octal"), "010");
  EXPECT_EQ(DictLookup(dict, "octal")->type, DICT_ANY);
}

// The text is split at the first '=', so "a=b=c" gives the name "a" and the value "b=c". With no
// '=', or nothing after it, the value is "true". An empty name is accepted.
TEST_F(DictionaryTest, NameValueStrings) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {{"debug", "debug", "true"}, {"debug2=", "debug2", "true"}, {"a=b=c", "a", "b=c"}, {"=x", "", "x"}};
  for (const Case& c : cases) {
    DictEntry* e = Dictionary_SetFromString(dict, c.text);
    EXPECT_STREQ(e->name, c.name) << c.text;
    EXPECT_STREQ(e->value.s, c.value) << c.text;
    EXPECT_EQ(e->origin, DICT_ORIGIN_EXTERNAL);
  }
  Dictionary_SetFromString(dict, "twice=1");
  // The name exists already, apart from case, so the first value stays and "2" is dropped.
  Dictionary_SetFromString(dict, "TWICE=2");
  EXPECT_STREQ(Dictionary_GetAsString(dict, "twice"), "1");
  // A name is cut to 1023 characters.
  std::string longName(3000, 'n');
  EXPECT_EQ(std::string(Dictionary_SetFromString(dict, (longName + "=v").c_str())->name), longName.substr(0, 1023));
  // The lookup gets all 3000 characters and still finds the entry, so names are cut the same way
  // when they are queried.
  EXPECT_TRUE(Dictionary_IsDefined(dict, "%s", longName.c_str()));
}

// The prefix is compared as plain text without regard to case, so "hint" also covers
// "hints.hideAll" and "Hint.Typed". Of those matches only the ones that read as false go: "FALSE",
// "0" and "no". "hint.y" is true and stays.
TEST_F(DictionaryTest, RemovePrefixedDropsMatchingBooleansOnly) {
  for (const char* t : {"hint.x=FALSE", "hints.hideAll=0", "hint.y=TRUE", "pref.z=42", "Hint.Typed=no"}) {
    Dictionary_SetFromString(dict, t);
  }
  Dictionary_RemovePrefixed(dict, "hint", false);
  EXPECT_FALSE(Dictionary_IsDefined(dict, "hint.x"));
  EXPECT_FALSE(Dictionary_IsDefined(dict, "hints.hideAll"));
  EXPECT_FALSE(Dictionary_IsDefined(dict, "hint.typed"));
  EXPECT_TRUE(Dictionary_IsDefined(dict, "hint.y"));
  // An entry outside the prefix must not be converted while matches are sought, so it is still
  // untyped.
  EXPECT_EQ(DictLookup(dict, "pref.z")->type, DICT_ANY);
  // The list's tail is right: a new entry lands after the survivors.
  Dictionary_SetFromString(dict, "last=1");
  EXPECT_STREQ(dict->lastEntry->name, "last");
  EXPECT_STREQ(dict->firstEntry->name, "hint.y");
  // The list is now hint.y, pref.z, last, so two steps from the first entry reach the last.
  EXPECT_EQ(dict->firstEntry->next->next, dict->lastEntry);
}

// The boolean query fixes the entry's type, after which a DICT_LONG get or set must panic.
// EXPECT_EXIT runs its statement in a child process, so the first panic leaves this process and
// its dictionary intact for the second check.
TEST_F(DictionaryTest, ATypedEntryAskedWithAnotherTypeIsAFault) {
  bool yes = true;
  Dictionary_Get(dict, &yes, DICT_BOOL, "typed");
  int32_t zero = 0;
  EXPECT_EXIT(Dictionary_Get(dict, &zero, DICT_LONG, "typed"), ::testing::ExitedWithCode(255),
              configtest::kDictAssertPanic);
  EXPECT_EXIT(Dictionary_Set(dict, &zero, DICT_LONG, "typed"), ::testing::ExitedWithCode(255),
              configtest::kDictAssertPanic);
}

}  // namespace
