// Saving the preferences, the question about another program's change,
// forgetting hints, and the configuration layer read and written as a file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_internal.h"
#include "config/dictionary_internal.h"
#include "msg/console.h"
#include "msg/msgconfig.h"
#include "tests/config/config_test_util.h"

namespace {

using configtest::g_recorded;
using testsupport::ReadFile;

// Saves preferences and configuration and compares the written files byte for byte.
// Config_SavePreferences writes only after a set has changed a preference, and it first compares
// the file's time stamp with the one noted at loading; if they differ, it asks, and g_recorded
// supplies the answer. A test therefore puts its starting file in place before the first call that
// loads, and changes it afterwards to play the other program.
class PreferencesTest : public configtest::ConfigTest {
 protected:
  std::string Prefs() const { return Home(".pelnix/preferences"); }
  // Directories count too, and a stat that fails for whatever reason counts as absent.
  bool Exists(const std::string& name) const {
    struct stat st{};
    return stat(name.c_str(), &st) == 0;
  }
  // Makes the file look changed by another program: another time stamp.
  void Touch(const std::string& name, const std::string& bytes) {
    Put(name, bytes);
    // A fixed moment in 2001, which differs both from the 0 noted for a missing file and from the
    // present time of a fresh write. Without it, a rewrite shortly after loading could carry the
    // same stamp.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  }
};

TEST_F(PreferencesTest, NothingChangedMeansNothingWritten) {
  // Storing a default does not mark the layer as modified, so the save has nothing to do and does
  // not even make the directory.
  EXPECT_TRUE(Config_GetBool(true, "hint.a.b"));  // a default only
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_FALSE(Exists(Home(".pelnix")));
}

TEST_F(PreferencesTest, FirstSaveMakesTheDirectoryAndTheFile) {
  Config_SetBool(false, "hint.a.b");
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_EQ(ReadFile(Prefs()), "hint.a.b = FALSE\n");
  struct stat st{};
  ASSERT_EQ(stat(Home(".pelnix").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(g_recorded.questions.empty());
  // The process's own save renews the recorded time: no question later.
  Config_SetBool(false, "pref.other");
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_TRUE(g_recorded.questions.empty());
  EXPECT_EQ(ReadFile(Prefs()), "hint.a.b = FALSE\npref.other = FALSE\n");
}

TEST_F(PreferencesTest, DirectoryThatCannotBeMadeFailsTheSave) {
  // Only ".pelnix" itself is made, not the folders above it, so a home that does not exist makes
  // the save fail.
  setenv("HOME", Tmp("no/such/home").c_str(), 1);
  // Without a change the save would succeed without trying to make the directory.
  Config_SetBool(false, "hint.a.b");
  EXPECT_FALSE(Config_SavePreferences());
  EXPECT_EQ(std::string(Msg_PendingText()),
            "Cannot make directory " + Tmp("no/such/home") + "/.pelnix (No such file or directory).\n");
}

TEST_F(PreferencesTest, KeptLinesStayAndTheHintLineIsReplacedInPlace) {
  Put(Prefs(), "# mine\npref.keep = 1  # note\nhint.a.b = TRUE\n\n");
  Config_SetBool(false, "hint.a.b");
  Config_SetBool(false, "hint.c.d");
  EXPECT_TRUE(Config_SavePreferences());
  // The untouched line keeps its spacing and note. "hint.a.b" changes where it stands, and
  // "hint.c.d", which the file did not have, goes to the end.
  EXPECT_EQ(ReadFile(Prefs()), "# mine\npref.keep = 1  # note\nhint.a.b = FALSE\n\nhint.c.d = FALSE\n");
}

// A setting appended behind the line where reading stops would never be
// read again: the hint would come back at every run, one more line each time.
TEST_F(PreferencesTest, FileWithAnErrorIsNotWrittenUntilItIsMended) {
  const std::string broken = "pref.keep = 1\n\"unclosed\npref.after = 2\n";
  Put(Prefs(), broken);
  Config_SetBool(false, "hint.a.b");
  EXPECT_FALSE(Config_SavePreferences());
  EXPECT_NE(std::string(Msg_PendingText()).find("Cannot write dictionary file " + Prefs() +
                                                ": reading it stops at line 2, which must be mended first\n"),
            std::string::npos)
      << Msg_PendingText();
  // Refusing must leave each byte alone, including the lines that were not read.
  EXPECT_EQ(ReadFile(Prefs()), broken);
}

// Another program changed a setting that this process changes too, to
// another value: only then does the save ask.
TEST_F(PreferencesTest, FileChangedByAnotherProgramAsksFirst) {
  const std::string other = "hint.a.b = TRUE\n# written by another program\n";
  struct Case {
    int answer;
    bool saved;
    bool savedAs;
  } cases[] = {{1, false, false}, {2, false, true}, {0, true, false}};
  for (const Case& c : cases) {
    Config_ResetForTest();
    Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
    std::remove(Prefs().c_str());
    std::remove(Tmp("elsewhere").c_str());
    g_recorded.questions.clear();
    Config_SetBool(false, "hint.a.b");  // loads: no file yet, time 0
    Touch(Prefs(), other);
    g_recorded.questionAnswers = {c.answer};
    g_recorded.fileName = Tmp("elsewhere");
    EXPECT_TRUE(Config_SavePreferences());
    ASSERT_EQ(g_recorded.questions.size(), 1u);
    EXPECT_EQ(g_recorded.questions[0], "Your preferences file was modified by another program.");
    EXPECT_EQ(g_recorded.buttonLabels, (std::vector<std::string>{"Save anyway", "Do not save", "Save as ..."}));
    EXPECT_EQ(ReadFile(Prefs()), c.saved ? "hint.a.b = FALSE\n# written by another program\n" : other) << c.answer;
    EXPECT_EQ(Exists(Tmp("elsewhere")), c.savedAs);
    if (c.savedAs) {
      EXPECT_EQ(ReadFile(Tmp("elsewhere")), "hint.a.b = FALSE\n");
    }
  }
}

// Another program's changes to other settings, its comments and layout
// stay, and this process's changes join them without a question; a later
// save of this process keeps them too.
TEST_F(PreferencesTest, ChangesOfAnotherProgramToOtherSettingsAreKept) {
  Put(Prefs(), "# mine\npref.keep = 1  # note\nhint.a.b = TRUE\n");
  Config_Load();
  Touch(Prefs(), "# mine\npref.keep = 1  # note\nhint.a.b = TRUE\n# theirs\nhint.other = FALSE\n");
  Config_SetBool(false, "hint.a.b");
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_TRUE(g_recorded.questions.empty());
  EXPECT_EQ(ReadFile(Prefs()), "# mine\npref.keep = 1  # note\nhint.a.b = FALSE\n# theirs\nhint.other = FALSE\n");
  Config_SetLong(7, "pref.mine");
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_EQ(ReadFile(Prefs()),
            "# mine\npref.keep = 1  # note\nhint.a.b = FALSE\n# theirs\nhint.other = FALSE\n\npref.mine = 7\n");
  // The other program's setting is this process's too from then on.
  EXPECT_FALSE(Config_GetBool(true, "hint.other"));
  // The other program changes a setting this process saved before, the
  // same way: no conflict, no question.
  Touch(Prefs(), "# mine\npref.keep = 1  # note\nhint.a.b = FALSE\n\npref.mine = 7\n");
  Config_SetLong(8, "pref.mine");
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_TRUE(g_recorded.questions.empty());
  EXPECT_EQ(ReadFile(Prefs()), "# mine\npref.keep = 1  # note\nhint.a.b = FALSE\n\npref.mine = 8\n");
}

// A change within the same tick of the file system's clock leaves the
// modification time as it was; the change is seen all the same.
TEST_F(PreferencesTest, ChangeThatKeepsTheModificationTimeIsSeen) {
  Touch(Prefs(), "# mine\n");
  Config_Load();
  Touch(Prefs(), "# mine\npref.theirs = 2\n");  // the time stamp of the load again
  Config_SetBool(false, "hint.a.b");
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_EQ(ReadFile(Prefs()), "# mine\npref.theirs = 2\n\nhint.a.b = FALSE\n");
}

// Processes that save at the same moment: each switches off a hint of its
// own or sets a preference of its own, all loaded the same file and are let
// go together. Every setting of every round survives, no question is
// asked, and the file keeps its comments.
TEST_F(PreferencesTest, SavesAtTheSameMomentLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 25;
  const std::string head = "# my preferences\npref.keep = 1  # kept as written\n";
  Put(Prefs(), head);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int barrier[2];
    ASSERT_EQ(pipe(barrier), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(barrier[1]);
        g_recorded = {};
        Config_ResetForTest();
        Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
        Config_Load();  // every process starts from the same file
        char byte;
        (void)!read(barrier[0], &byte, 1);  // until the parent lets all go
        const std::string name = "r" + std::to_string(round) + ".p" + std::to_string(i);
        if (i % 2 == 0) {
          MsgConfig_HintOff(("hint." + name).c_str());  // saved at once, as a hint's answer is
        } else {
          Config_SetLong(i, "pref.%s", name.c_str());
          if (!Config_SavePreferences()) _exit(3);
        }
        _exit(!g_recorded.posts.empty() ? 4 : !g_recorded.questions.empty() ? 5 : 0);
      }
      children.push_back(pid);
    }
    close(barrier[0]);
    close(barrier[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string file = ReadFile(Prefs());
    ASSERT_EQ(file.rfind(head, 0), 0u) << file;
    for (int r = 0; r <= round; ++r) {
      for (int i = 0; i < kProcesses; ++i) {
        const std::string name = "r" + std::to_string(r) + ".p" + std::to_string(i);
        const std::string line = i % 2 == 0 ? "hint." + name + " = FALSE\n" : "pref." + name + " = " + std::to_string(i) + "\n";
        ASSERT_NE(file.find(line), std::string::npos) << line << "missing from\n" << file;
      }
    }
  }
}

TEST_F(PreferencesTest, EndOfInputAtTheQuestionMeansDoNotSave) {
  // The console's own question, in a child whose standard input is empty.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // The button's index travels as the exit status, and _exit keeps the child from going on with
    // the parent's tests.
    _exit(Console_Question(SavePreferencesButtons, "Your preferences file was modified by another program."));
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(PreferencesTest, ResetHintsDropsSwitchedOffHintsAtTheNextSave) {
  Put(Prefs(), "# mine\nhint.x = FALSE\nhints.hideAll = 0\nhint.y = TRUE\npref.z = 42\n");
  Config_Load();
  // Forgets "hint.x", which is FALSE, and "hints.hideAll", but keeps "hint.y", which is TRUE. This
  // alone does not mark the preferences as modified.
  Config_ResetHints();
  EXPECT_TRUE(Config_SavePreferences());  // nothing modified: nothing written
  EXPECT_EQ(ReadFile(Prefs()), "# mine\nhint.x = FALSE\nhints.hideAll = 0\nhint.y = TRUE\npref.z = 42\n");
  // A real change makes the next save write, and the forgotten lines then disappear along with it.
  Config_SetLong(43, "pref.z");
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_EQ(ReadFile(Prefs()), "# mine\nhint.y = TRUE\npref.z = 43\n");
}

TEST_F(PreferencesTest, CommandLineSettingsWinAndAreNeverWritten) {
  Put(Home(".pelnix/config"), "debug = no\n");
  Put(HostFile(), "debug = no\n");
  Config_SetFromString("debug");
  EXPECT_TRUE(Config_GetBool(false, "debug"));
  EXPECT_TRUE(Config_Write(Tmp("written").c_str()));
  // The query found its answer on the command line, so no default was stored either, and the
  // configuration layer stayed empty.
  EXPECT_EQ(ReadFile(Tmp("written")), "");
}

TEST_F(PreferencesTest, ConfigurationReadAndWrittenWithAnInterpreterLine) {
  Put(Tmp("in"), "# a configuration\nx = 1\n");
  ASSERT_EQ(chmod(Tmp("in").c_str(), 0644), 0);
  Config_Read(Tmp("in").c_str());
  // A relative path is completed with the working directory for the "#!" line. The first call
  // counts; the later one changes nothing.
  Config_SetProgramPath("bin/tool");
  Config_SetProgramPath("ignored");
  Config_SetBool(true, "y");
  ASSERT_TRUE(Config_Write(Tmp("out").c_str()));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ReadFile(Tmp("out")), "#!" + std::string(cwd) + "/bin/tool\n# a configuration\nx = 1\n\ny = TRUE\n");
  struct stat st{};
  ASSERT_EQ(stat(Tmp("out").c_str(), &st), 0);
  // Whoever may read the file may also run it: shifting a read bit (4) right by two gives the
  // execute bit (1). Mode 0644 has the read bits 0444, hence 0111; 0600 would give 0100.
  EXPECT_EQ(st.st_mode & 0111, 0111u & ((st.st_mode & 0444) >> 2));
  EXPECT_NE(st.st_mode & 0100, 0u);
  // A missing file leaves the layer as it was.
  g_recorded.posts.clear();
  Config_Read(Tmp("missing").c_str());
  EXPECT_EQ(g_recorded.posts.size(), 1u);
  // "y" was set before the failed read and must still be there.
  EXPECT_TRUE(Config_GetBool(false, "y"));
}

}  // namespace
