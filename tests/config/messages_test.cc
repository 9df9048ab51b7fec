// The message layer on the configuration: replaced texts, hint switches
// that are saved, and the lookups going away with the configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "msg/console.h"
#include "msg/msgtext.h"
#include "tests/config/config_test_util.h"

namespace {

using configtest::g_recorded;
using testsupport::ReadFile;

// The tests check the message layer along two paths. In process, the inherited fixture's front end
// records posts, hints and button labels in g_recorded and answers from its queues; in a forked
// child, the console front end runs on redirected input, and its output and exit status are
// compared. Configuration files are written first and Config_Load is called after, because the
// fixture starts unloaded. Hint tests also read the preferences file back, which carries a choice
// from one run to the next.
class MessagesTest : public configtest::ConfigTest {
 protected:
  struct ChildRun {
    // The exit status, or -1 when the child ended in another way, such as by a signal.
    int status;
    std::string output;  // standard output and error together
  };
  // Runs `body` as a process of its own with the console front end, `input`
  // on standard input, and its exit status as the result.
  ChildRun RunOnConsole(const std::string& input, const std::function<int()>& body) {
    Put(Tmp("input"), input);
    // The child inherits HOME, so successive runs in one test share the same preferences file.
    pid_t child = fork();
    if (child == 0) {
      int in = open(Tmp("input").c_str(), O_RDONLY);
      int out = open(Tmp("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      // Both streams share one open file and its offset, so neither overwrites the other; O_TRUNC
      // above drops the previous run's output.
      dup2(out, 1);
      dup2(out, 2);
      MsgCallbacks console = {Console_Post, Console_GetFileName, Console_Question, Console_Progress, Console_Hint};
      Msg_SetCallbacks(&console);
      // The fork copied the parent's configuration state; the reset lets the child begin as a new
      // process would.
      Config_ResetForTest();
      Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
      int rc = body();
      // _exit does not flush stdio, so buffered output would be lost without these calls. It also
      // skips destructors and exit handlers, which belong to the parent's test run.
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(rc);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(Tmp("output"))};
  }
};

TEST_F(MessagesTest, ConfiguredTextsReplaceBuiltInOnesWithTheSameConversions) {
  // The first text has the two %s of its built-in counterpart and is used; the second has three,
  // one more than the arguments passed, and is refused.
  Put(Home(".pelnix/config"),
      "msg.test.notFound = \"Kein Disk %s: %s\"\n"
      "msg.test.tooMany = \"%s %s %s\"\n"
      "msg.msg.warning = Achtung\n"
      "msg.disk.yesButton = Ja\n");
  Config_Load();
  Msg_Post(MSG_ERROR, "msg.test.notFound", "Failed to open disk %s: %s\n", "a.cow", "gone");
  Msg_Post(MSG_ERROR, "msg.test.tooMany", "Failed to open disk %s: %s\n", "a.cow", "gone");
  ASSERT_EQ(g_recorded.posts.size(), 2u);
  EXPECT_EQ(g_recorded.posts[0].text, "Kein Disk a.cow: gone");
  EXPECT_EQ(g_recorded.posts[1].text, "Failed to open disk a.cow: gone");
  EXPECT_STREQ(MsgText_SeverityName(MSG_WARNING), "Achtung");
  EXPECT_EQ(Msg_Question(Msg_YesNoButtons, "msg.test.q", "Go on?\n"), 0);
  EXPECT_EQ(g_recorded.buttonLabels[0], "Ja");
  // An id no layer holds answers the built-in text, and keeps it.
  EXPECT_STREQ(Msg_GetString("msg.test.unset", "Built in"), "Built in");
  EXPECT_STREQ(Config_GetAsText("msg.test.unset"), "Built in");
  // An id shared by two texts shows each its own, not the first one looked up.
  Msg_Post(MSG_ERROR, "msg.test.shared", "Failed to create lock file %s: %s\n", "a", "b");
  Msg_Post(MSG_ERROR, "msg.test.shared", "Failed to write to lock file %s: %s\n", "a", "b");
  // Four posts exist by now, so this is index 2, the first of the two sharing an id.
  EXPECT_EQ(g_recorded.posts[g_recorded.posts.size() - 2].text, "Failed to create lock file a: b");
  EXPECT_EQ(g_recorded.posts.back().text, "Failed to write to lock file a: b");

  // Without the configuration the built-in texts are back.
  Config_Free();
  Msg_Post(MSG_ERROR, "msg.test.notFound", "Failed to open disk %s: %s\n", "a.cow", "gone");
  EXPECT_EQ(g_recorded.posts.back().text, "Failed to open disk a.cow: gone");
}

TEST_F(MessagesTest, AConfiguredTextTooLongForTheBufferGivesWayToTheBuiltInOne) {
  // The conversions match, so only length decides: 2000 + 1 + 3000 = 5001 characters for this
  // text, against 8 + 3000 = 3008 for the built-in one, which must still fit.
  Put(Home(".pelnix/config"), "msg.test.long = \"" + std::string(2000, 'L') + " %s\"\n");
  Config_Load();
  std::string name(3000, 'n');
  Msg_Post(MSG_ERROR, "msg.test.long", "Failed: %s\n", name.c_str());
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(g_recorded.posts[0].text, "Failed: " + name);
}

TEST_F(MessagesTest, AHintSwitchedOffIsSavedAndStaysOffInTheNextRun) {
  // The replacement text is looked up under "msg." plus the hint's id, while the on/off switch is
  // stored under the id alone.
  Put(Home(".pelnix/config"), "msg.hint.test.saved = \"Configured hint %d\"\n");
  Config_Load();
  g_recorded.hintShowAgain = {false};
  EXPECT_EQ(Msg_Hint(true, "hint.test.saved", MSG_HINT_OKCANCEL, "Built-in hint %d\n", 7), 0);
  ASSERT_EQ(g_recorded.hints.size(), 1u);
  EXPECT_EQ(g_recorded.hints[0], "Configured hint 7");
  EXPECT_EQ(ReadFile(Home(".pelnix/preferences")), "hint.test.saved = FALSE\n");
  // 2 means the hint was not shown; it cannot be a button here, as OK is 0 and Cancel is 1.
  EXPECT_EQ(Msg_Hint(true, "hint.test.saved", MSG_HINT_OKCANCEL, "Built-in hint %d\n", 7), 2);

  // A new process reads the choice back.
  Config_ResetForTest();
  Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
  Config_Load();
  EXPECT_EQ(Msg_Hint(true, "hint.test.saved", MSG_HINT_OKCANCEL, "Built-in hint %d\n", 7), 2);
  EXPECT_EQ(Msg_Hint(true, "hint.test.other", MSG_HINT_OK, "Other\n"), 0);
  // One hint from before the reset plus "hint.test.other"; the two suppressed calls added nothing.
  EXPECT_EQ(g_recorded.hints.size(), 2u);
  EXPECT_TRUE(g_recorded.posts.empty()) << g_recorded.PostedText();
}

TEST_F(MessagesTest, OnTheConsoleAHintRefusedOnceIsNotShownInTheNextRun) {
  auto hint = [] {
    Config_Load();
    return Msg_Hint(true, "hint.test.console", MSG_HINT_OKCANCEL, "Disk %s is in use\n", "a.cow");
  };
  // "1" picks Cancel, which becomes the exit status through the lambda's result; "y" refuses the
  // hint.
  ChildRun first = RunOnConsole("1\ny\n", hint);
  EXPECT_EQ(first.status, 1);
  // Input from a file is not echoed, so the line breaks after the prompts are the console's own.
  EXPECT_EQ(first.output,
            "Pelnix hint:\n\nDisk a.cow is in use\n\n0) OK\n1) Cancel\n\nPlease choose a number [0-1]: \n"
            "Do you refuse to ever see that hint again? [y/n]: \n");
  EXPECT_EQ(ReadFile(Home(".pelnix/preferences")), "hint.test.console = FALSE\n");

  ChildRun second = RunOnConsole("", hint);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.output, "");

  // Another program switches that hint on again in between: the question
  // takes "Do not save" at the end of the input, and the file stays.
  Put(Home(".pelnix/preferences"), "# by hand\n");
  // "0" and "y" are used up by the hint itself, leaving no input for the question about the
  // modified file.
  ChildRun third = RunOnConsole("0\ny\n", [] {
    Config_Load();
    // The append must follow Config_Load, so that this process holds the older contents; the 20 ms
    // pause lets the file get a later time stamp.
    struct timespec later = {0, 20000000};
    nanosleep(&later, nullptr);
    std::FILE* f = std::fopen((std::string(std::getenv("HOME")) + "/.pelnix/preferences").c_str(), "a");
    // TRUE contradicts the FALSE this process is about to save, and that conflict is what raises
    // the question.
    std::fputs("hint.test.console = TRUE\n", f);
    std::fclose(f);
    return Msg_Hint(true, "hint.test.console", MSG_HINT_OKCANCEL, "Disk %s is in use\n", "a.cow");
  });
  // The hint's own answer, OK, is returned whatever becomes of the save.
  EXPECT_EQ(third.status, 0);
  EXPECT_NE(third.output.find("Your preferences file was modified by another program.\n\n0) Save anyway\n"
                              "1) Do not save\n2) Save as ...\n"),
            std::string::npos)
      << third.output;
  EXPECT_NE(third.output.find("End of input: answering \"Do not save\".\n"), std::string::npos) << third.output;
  EXPECT_EQ(ReadFile(Home(".pelnix/preferences")), "# by hand\nhint.test.console = TRUE\n");
}

TEST_F(MessagesTest, HideAllSwitchesEveryHintOff) {
  Put(HostFile(), "hints.hideAll = TRUE\n");
  Config_Load();
  EXPECT_EQ(Msg_Hint(true, "hint.test.hidden", MSG_HINT_OK, "text"), 2);
  EXPECT_TRUE(g_recorded.hints.empty());
}

TEST_F(MessagesTest, AHintChoiceThatCannotBeSavedIsReported) {
  // A regular file takes the directory's name, so no preferences file can be opened or created
  // beneath it.
  Put(Home(".pelnix"), "a file where the directory should be");
  Config_Load();
  g_recorded.hintShowAgain = {false};
  EXPECT_EQ(Msg_Hint(true, "hint.test.unsaved", MSG_HINT_OK, "text"), 0);
  // A single post also shows that Config_Load stayed silent about the unreachable preferences
  // file.
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(g_recorded.posts[0].severity, MSG_WARNING);
  EXPECT_EQ(g_recorded.posts[0].text,
            "Cannot open dictionary file " + Home(".pelnix/preferences") +
                "\nYour choice not to see this hint again could not be saved; it will show again next time.");
  // It stays off for this process.
  EXPECT_EQ(Msg_Hint(true, "hint.test.unsaved", MSG_HINT_OK, "text"), 2);
}

}  // namespace
