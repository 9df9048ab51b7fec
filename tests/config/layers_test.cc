// The six layers: their order, where defaults and sets land, every typed
// query and set, and file name expansion.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/config_internal.h"
#include "config/dictionary_internal.h"
#include "tests/config/config_test_util.h"

namespace {

using configtest::g_recorded;

// Puts small settings files into temporary host, site and home places and checks which of them
// answers a query. The first query or set loads the files, so a test writes them beforehand. From
// strongest to weakest the layers are command line, configuration, user file, preferences, host
// file and site file. To start over within a test, Config_ResetForTest must be followed by
// Config_SetSystemPaths, so that the next load again reads the test's own places.
class LayersTest : public configtest::ConfigTest {};

// A null field means that the layer has no such file or setting. The fields do not stand in order
// of strength: host beats site, and user beats prefs.
struct LayerCase {
  const char* host;
  const char* site;
  const char* user;
  const char* prefs;
  const char* commandLine;
  bool expected;
};

// The first row has no setting at all, so the query's default answers. In the fourth, the host's
// yes beats the site's no. The seventh also shows that names match whatever their case, since
// "Disk.Locking" hides the preference "disk.locking". In the last, a bare name on the command line
// counts as yes.
const LayerCase kLayerCases[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, true},
    {"disk.locking = no\n", nullptr, nullptr, nullptr, nullptr, false},
    {nullptr, "disk.locking = no\n", nullptr, nullptr, nullptr, false},
    {"disk.locking = yes\n", "disk.locking = no\n", nullptr, nullptr, nullptr, true},
    {"disk.locking = yes\n", nullptr, nullptr, "disk.locking = no\n", nullptr, false},
    {"disk.locking = no\n", nullptr, "disk.locking = yes\n", nullptr, nullptr, true},
    {nullptr, nullptr, "Disk.Locking = yes\n", "disk.locking = no\n", nullptr, true},
    {"disk.locking = no\n", nullptr, "disk.locking = yes\n", nullptr, "disk.locking=no", false},
    {nullptr, nullptr, "disk.locking = no\n", nullptr, "disk.locking", true},
};

TEST_F(LayersTest, LayersWinInTheirOrder) {
  for (const LayerCase& c : kLayerCases) {
    // Forgets the layers of the row before, including any default that its queries stored.
    Config_ResetForTest();
    Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
    // A null field writes nothing, so a file left by an earlier row would otherwise still answer.
    for (const std::string& f : {HostFile(), SiteFile(), Home(".pelnix/config"), Home(".pelnix/preferences")}) {
      std::remove(f.c_str());
    }
    if (c.host) Put(HostFile(), c.host);
    if (c.site) Put(SiteFile(), c.site);
    if (c.user) Put(Home(".pelnix/config"), c.user);
    if (c.prefs) Put(Home(".pelnix/preferences"), c.prefs);
    if (c.commandLine) Config_SetFromString(c.commandLine);
    SCOPED_TRACE(std::string(c.host ? c.host : "-") + (c.site ? c.site : "-") + (c.user ? c.user : "-") +
                 (c.prefs ? c.prefs : "-") + (c.commandLine ? c.commandLine : "-"));
    EXPECT_EQ(Config_GetBool(true, "disk.locking"), c.expected);
    // Asking with the opposite default proves that the answer comes from a layer. In the first row
    // that is the default stored by the query above: true was kept, so passing false still gives
    // true.
    EXPECT_EQ(Config_GetBool(!c.expected, "disk.locking"), c.expected);
  }
  EXPECT_TRUE(g_recorded.posts.empty()) << g_recorded.PostedText();
}

TEST_F(LayersTest, DefaultsLandInTheConfigurationOrThePreferences) {
  // A typed query for a missing name stores its default, and the name's prefix selects the layer
  // that receives it.
  EXPECT_TRUE(Config_GetBool(true, "disk.locking"));
  EXPECT_TRUE(Dictionary_IsDefined(ConfigLayerGet(CONFIG_CONFIGURATION), "disk.locking"));
  EXPECT_TRUE(Config_GetBool(true, "hint.cowdisk.nfsmounted"));
  EXPECT_TRUE(Dictionary_IsDefined(ConfigLayerGet(CONFIG_USER_PREFERENCES), "hint.cowdisk.nfsmounted"));
  EXPECT_FALSE(Dictionary_IsDefined(ConfigLayerGet(CONFIG_CONFIGURATION), "hint.cowdisk.nfsmounted"));
  // The format decides, not the formatted name.
  EXPECT_TRUE(Config_GetBool(true, "%s", "hint.other.thing"));
  // The format here is "%s", which lacks the "hint." prefix, so the default goes to the
  // configuration although the finished name has it.
  EXPECT_TRUE(Dictionary_IsDefined(ConfigLayerGet(CONFIG_CONFIGURATION), "hint.other.thing"));
  EXPECT_TRUE(Config_IsPreference("pref.x"));
  // Unlike the lookup of names, the prefix test heeds case, and the dot belongs to the prefix:
  // "hints." does not pass for "hint.".
  EXPECT_FALSE(Config_IsPreference("Hint.x"));
  EXPECT_FALSE(Config_IsPreference("hints.hideAll"));
  // No default string: none.
  EXPECT_EQ(Config_GetString(nullptr, "tmpDirectory"), nullptr);
}

TEST_F(LayersTest, APreferenceSetLosesToTheUserConfiguration) {
  Put(Home(".pelnix/config"), "hint.x.y = TRUE\n");
  // The prefix sends this set to the preferences, which lie below the user file. The query
  // therefore still answers TRUE, yet the layer counts as modified and a save would have something
  // to write.
  Config_SetBool(false, "hint.x.y");
  EXPECT_TRUE(Config_GetBool(true, "hint.x.y"));
  EXPECT_TRUE(Dictionary_IsModified(ConfigLayerGet(CONFIG_USER_PREFERENCES)));
}

// The library directory decides which site file is read. A "libdir" in the user file or on the
// command line has no say in that, as the two halves show.
TEST_F(LayersTest, LibdirComesFromTheHostFileOnly) {
  Put(HostFile(), "libdir = ~/site\n");
  // "~/site" in the host file expands to this folder, so its "config" is read in place of the one
  // under the default library directory.
  Put(Home("site/config"), "from.site = yes\n");
  Put(SiteFile(), "from.default.site = yes\n");
  Put(Home(".pelnix/config"), "libdir = /nowhere\n");
  EXPECT_TRUE(Config_GetBool(false, "from.site"));
  EXPECT_FALSE(Config_GetBool(false, "from.default.site"));

  Config_ResetForTest();
  Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
  // Without a host file the directory given to Config_SetSystemPaths is used, although both the
  // user file and the command line say "/nowhere".
  std::remove(HostFile().c_str());
  Config_SetFromString("libdir=/nowhere");
  EXPECT_TRUE(Config_GetBool(false, "from.default.site"));
  // The loader's query left its default in the configuration layer.
  EXPECT_STREQ(Dictionary_GetAsString(ConfigLayerGet(CONFIG_CONFIGURATION), "libdir"), Tmp("lib").c_str());
}

TEST_F(LayersTest, EveryTypedQueryAndSet) {
  Put(Home(".pelnix/config"),
      "raw = \"010\"\nstr = text\nflag = off\nnum = 0x20\nreal = 2.5\ntri = auto\npath = ~/p\n");
  EXPECT_STREQ(Config_GetAsText("raw"), "010");
  EXPECT_STREQ(Config_GetRaw("d", "raw"), "010");
  EXPECT_STREQ(Config_GetString("d", "str"), "text");
  EXPECT_FALSE(Config_GetBool(true, "flag"));
  // The 0x prefix is understood: 0x20 is 2 * 16 = 32.
  EXPECT_EQ(Config_GetLong(0, "num"), 32);
  EXPECT_DOUBLE_EQ(Config_GetDouble(0, "real"), 2.5);
  // "auto" is the third state and reads as -1, beside 0 and 1.
  EXPECT_EQ(Config_GetTriState(1, "tri"), -1);
  // The expanded path is a string of its own, which the caller must free.
  char* path = Config_GetPath("", "path");
  EXPECT_EQ(std::string(path), Home("p"));
  std::free(path);
  EXPECT_EQ(Config_GetAsText("missing"), nullptr);
  // Config_GetAsText takes no default and leaves no entry behind for a missing name, unlike the
  // typed queries.
  EXPECT_FALSE(Dictionary_IsDefined(ConfigLayerGet(CONFIG_CONFIGURATION), "missing"));

  // Missing names answer the default; the address queries point at the
  // stored value, which a set changes.
  EXPECT_STREQ(Config_GetRaw("dr", "n.raw"), "dr");
  // The default "x" is not used, because the query before has already stored "dr" under this name.
  EXPECT_STREQ(*Config_GetRawRef("x", "n.raw"), "dr");
  EXPECT_STREQ(*Config_GetStringRef("ds", "n.str"), "ds");
  bool* b = Config_GetBoolRef(true, "n.bool");
  int32_t* l = Config_GetLongRef(7, "n.long");
  double* d = Config_GetDoubleRef(1.5, "n.double");
  int32_t* t = Config_GetTriStateRef(-1, "n.tri");
  EXPECT_TRUE(*b);
  EXPECT_EQ(*l, 7);
  EXPECT_EQ(*d, 1.5);
  EXPECT_EQ(*t, -1);
  Config_SetBool(false, "n.bool");
  Config_SetLong(-3, "n.long");
  Config_SetDouble(0.25, "n.double");
  Config_SetTriState(1, "n.tri");
  Config_SetString("new", "n.str");
  Config_SetRaw("raw2", "n.raw");
  // These read through the pointers fetched before the sets, so a set must overwrite the value
  // where it lies and not replace the entry. The two strings are queried afresh instead.
  EXPECT_FALSE(*b);
  EXPECT_EQ(*l, -3);
  EXPECT_EQ(*d, 0.25);
  EXPECT_EQ(*t, 1);
  EXPECT_STREQ(Config_GetString("x", "n.str"), "new");
  EXPECT_STREQ(Config_GetRaw("x", "n.raw"), "raw2");
  // A set lands in the configuration layer, above the user file but below
  // the command line.
  Config_SetLong(5, "num");
  EXPECT_EQ(Config_GetLong(0, "num"), 5);
  Config_SetFromString("cl=9");
  Config_SetLong(5, "cl");
  EXPECT_EQ(Config_GetLong(0, "cl"), 9);

  // Marking makes a default entry a saved one.
  Config_MarkModified("n.long");
  EXPECT_EQ(DictLookup(ConfigLayerGet(CONFIG_CONFIGURATION), "n.long")->origin, DICT_ORIGIN_SAVED);
}

TEST_F(LayersTest, AConfigurationErrorNamesItsFileAndLine) {
  Put(Home(".pelnix/config"), "a = 1\nnot an assignment\n");
  // The line before the malformed one still counts, and its 1 reads as true.
  EXPECT_TRUE(Config_GetBool(false, "a"));
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(g_recorded.posts[0].text,
            "Dictionary Error\nFile: " + Home(".pelnix/config") + "   Line: 2\nMalformed assignment");
  // A directory or an unreadable name in a layer's place is no crash.
  Config_ResetForTest();
  Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
  g_recorded.posts.clear();
  std::remove(Home(".pelnix/config").c_str());
  // Putting a file below ".pelnix/config" turns that name into a directory.
  Put(Home(".pelnix/config/x"), "");
  EXPECT_FALSE(Config_GetBool(false, "a"));
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(g_recorded.posts[0].text, "Dictionary Error\nFile " + Home(".pelnix/config") + " is a directory");
}

// A result and a message do not exclude each other: an undefined variable stays in the name as
// written and is reported as well, while a failure gives no name at all.
struct ExpandCase {
  std::string name;
  std::string expected;  // "(null)" for a failure
  std::string pending;   // appended message
};

TEST_F(LayersTest, FileNameExpansion) {
  std::string home = Home("");
  // Home("") ends in a slash, which a lone "~" does not produce.
  home.pop_back();
  std::string pid = std::to_string(getpid());
  struct passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  // The longest name that still expands has "$HOME" and fifteen more parts; one part more is
  // refused.
  std::string fifteen = "$HOME";
  for (int i = 0; i < 15; ++i) fifteen += "/d";
  std::string sixteen = fifteen + "/d";
  // An environment variable wins over the built-in process number, so PID must be unset for the
  // rows that expect the number.
  unsetenv("PID");
  unsetenv("pid");
  unsetenv("PID.log");
  // A tilde counts only at the start of the name. A variable's name runs on to the next slash,
  // dots included, so "$PID.log" asks for "PID.log" and not for PID. The substr(5) cuts off the
  // five characters of "$HOME".
  const ExpandCase cases[] = {
      {"/plain//name/", "/plain//name/", ""},
      {"~", home, ""},
      {"~/", home + "/", ""},
      {"~root/x", std::string(root->pw_dir) + "/x", ""},
      {"a/~/b", "a/~/b", ""},
      {"$HOME/x", home + "/x", ""},
      {"pre$HOME", "pre" + home, ""},
      {"/tmp/$PID", "/tmp/" + pid, ""},
      {"/tmp/$pid", "/tmp/" + pid, ""},
      {"/tmp/$PID.log", "/tmp/$PID.log", "Environment variable 'PID.log' not defined in '/tmp/$PID.log'\n"},
      {"/tmp/x$", "/tmp/x$", "Environment variable '' not defined in '/tmp/x$'\n"},
      {fifteen, home + fifteen.substr(5), ""},
      {sixteen, "(null)", "FileName " + sixteen + " has too many chunks"},
      {"~nosuchuser-pelnix/x", "(null)", "Could not get information for user 'nosuchuser-pelnix'\n"},
  };
  for (const ExpandCase& c : cases) {
    // Messages are appended to the pending text, so what one row leaves would show up in the next.
    Msg_Clear();
    char* got = Config_ExpandFileName(c.name.c_str());
    EXPECT_EQ(got != nullptr ? std::string(got) : "(null)", c.expected) << c.name;
    EXPECT_EQ(Msg_PendingText(), c.pending) << c.name;
    std::free(got);
  }
  setenv("PID", "env-pid", 1);
  char* got = Config_ExpandFileName("/tmp/$PID");
  EXPECT_STREQ(got, "/tmp/env-pid");
  std::free(got);
  unsetenv("PID");

  unsetenv("HOME");
  Msg_Clear();
  EXPECT_EQ(Config_ExpandFileName("~/.pelnix"), nullptr);
  EXPECT_STREQ(Msg_PendingText(), "Could not get $HOME\n");
  // The loader then reads no user files, without a crash.
  EXPECT_TRUE(Config_GetBool(true, "disk.locking"));
  Msg_Clear();
  // The default goes through expansion too. When that fails the answer is null, and a second line
  // naming the path follows the reason.
  EXPECT_EQ(Config_GetPath("~/x", "some.path"), nullptr);
  EXPECT_STREQ(Msg_PendingText(), "Could not get $HOME\nCannot expand \"~/x\"\n");
}

}  // namespace
