// The console front end's exact bytes, its question loops, and how every
// dialog ends when standard input does.
#include "msg/console.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "msg/msg.h"
#include "tests/msg/msg_test_support.h"
#include "tests/support/test_support.h"

namespace {

using msgtest::ConsoleOutput;
using msgtest::RunOnConsole;

// Runs the console dialogs on given input and compares the exact bytes they write to standard
// output and standard error. RunOnConsole takes the input and a callback; the callback calls the
// dialog and leaves its results in captured variables, which the test checks afterwards. Some
// tests call the Console_ functions directly, others go through the Msg_ layer, which formats the
// text and keeps pending messages and refused hints. The last test forks a child on pipes instead,
// because its answer may be written only after the prompt has arrived.
class ConsoleFrontEndTest : public msgtest::ConsoleTest {};

// Lists of other modules, with the ids the console picks its answer by.
const MsgButton kAbortIgnoreButtons[] = {
    {"msg.Abort", "Abort"}, {"msg.Ignore", "Ignore"}, {"msg.IgnoreAll", "Ignore All"}, {nullptr, nullptr}};
// At the end of input this list must give "Do not save", which is neither its first nor its last
// button, so no rule by position alone could find it.
const MsgButton kSavePreferencesButtons[] = {
    {"SaveAnywayMsg", "Save anyway"}, {"DoNotSaveMsg", "Do not save"}, {"SaveAsMsg", "Save as ..."}, {nullptr, nullptr}};
// With ids the console does not know, the last button is the answer at the end of input.
const MsgButton kUnknownButtons[] = {{"msg.test.left", "Left"}, {"msg.test.right", "Right"}, {nullptr, nullptr}};

// The upper bound is the index of the last button, so a list of two buttons asks for [0-1].
const char kChoose1[] = "Please choose a number [0-1]: ";
const char kChoose2[] = "Please choose a number [0-2]: ";

// Each entry of buttons brings its own newline; the one added here makes the blank line before the
// prompt.
std::string QuestionHeader(const std::string& text, const std::string& buttons) {
  return "Pelnix question:\n\n" + text + "\n\n" + buttons + "\n";
}

std::string Repeat(const std::string& s, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += s;
  return all;
}

TEST_F(ConsoleFrontEndTest, PostWritesOneBoxToStandardError) {
  ConsoleOutput o = RunOnConsole("", [] {
    // The appended line waits in the message buffer and comes out above the posted text, in the
    // same box.
    Msg_Append("msg.test.a", "Cannot read %s\n", "disk.cow");
    Msg_Post(MSG_ERROR, "msg.test.b", "Giving up after %d tries\n", 3);
  });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "\n-----------\nError:\nCannot read disk.cow\nGiving up after 3 tries\n-----------\n\n");
}

TEST_F(ConsoleFrontEndTest, BoxTitleIsTheSeverityName) {
  const struct {
    // An int, so that the table can also hold 4, a value without a name, whose title is the bare
    // colon.
    int severity;
    const char* title;
  } cases[] = {{MSG_INFO, "Information:"}, {MSG_WARNING, "Warning:"}, {MSG_ERROR, "Error:"}, {4, ":"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    ConsoleOutput o = RunOnConsole("", [&] {
      Console_Post(static_cast<MsgSeverity>(c.severity), "msg.test.id", "text");
    });
    EXPECT_EQ(o.err, std::string("\n-----------\n") + c.title + "\ntext\n-----------\n\n");
  }
}

TEST_F(ConsoleFrontEndTest, QuestionAsksAgainAfterBadAnswersOnly) {
  // No button has this index, so a dialog that set no answer would show up.
  int answer = -5;
  // 7 is too high, -1 too low and x no number, so 2 is the fourth try. The header appears once and
  // only the prompt repeats.
  ConsoleOutput o = RunOnConsole("7\n-1\nx\n2\n", [&] {
    answer = Msg_Question(kAbortIgnoreButtons, "msg.test.q", "Write outside %s?\n", "range");
  });
  EXPECT_EQ(answer, 2);
  EXPECT_EQ(o.out, QuestionHeader("Write outside range?", "0) Abort\n1) Ignore\n2) Ignore All\n") +
                       Repeat(kChoose2, 4));
  EXPECT_EQ(o.err, "");
}

TEST_F(ConsoleFrontEndTest, QuestionReadsTheAnswerLineToItsEnd) {
  const struct {
    const char* input;
    int answer;
    // What follows the answer's line must stay for the next reader. In "x 0\n1\n" the rest of the
    // bad line is dropped with it, so the 0 is not taken for an answer.
    const char* rest;
  } cases[] = {
      {"1 other words\n0\n", 1, "0\n"},
      {"\n\n   2\nnext", 2, "next"},
      {"1", 1, ""},  // the input ends right behind the answer
      {"x 0\n1\n", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int answer = -5;
    std::string rest;
    ConsoleOutput o = RunOnConsole(c.input, [&] {
      answer = Console_Question(kAbortIgnoreButtons, "q");
      rest = msgtest::RestOfInput();
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ConsoleFrontEndTest, QuestionAtEndOfInputTakesTheAnswerThatLosesNothing) {
  const struct {
    const char* name;
    const MsgButton* buttons;
    const char* input;
    int answer;
    const char* label;
    // Each bad line brings a new prompt: "9\nyes\n" gives two more, and the third meets the end.
    // "5" without a newline gives one, because dropping the rest of its line already reaches the
    // end.
    int prompts;
  } cases[] = {
      {"retry/abort", Msg_RetryAbortButtons, "", 1, "Abort", 1},
      {"yes/no", Msg_YesNoButtons, "", 1, "No", 1},
      {"ok/cancel", Msg_OKCancelButtons, "", 1, "Cancel", 1},
      {"retry/cancel", Msg_RetryCancelButtons, "", 1, "Cancel", 1},
      {"abort/ignore", kAbortIgnoreButtons, "", 0, "Abort", 1},
      {"save preferences", kSavePreferencesButtons, "", 1, "Do not save", 1},
      {"unknown ids: the last", kUnknownButtons, "", 1, "Right", 1},
      {"only white space", Msg_YesNoButtons, " \n\n\t", 1, "No", 1},
      {"bad answers, then the end", Msg_YesNoButtons, "9\nyes\n", 1, "No", 3},
      {"bad answer without newline", Msg_YesNoButtons, "5", 1, "No", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int answer = -5;
    ConsoleOutput o = RunOnConsole(c.input, [&] { answer = Console_Question(c.buttons, "q"); });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(o.err, std::string("\nEnd of input: answering \"") + c.label + "\".\n");
    // Each list here has at least two buttons, so index 2 is either a third button or the null
    // entry that ends the list.
    const std::string prompt = c.buttons[2].id != nullptr ? kChoose2 : kChoose1;
    EXPECT_EQ(o.out.substr(o.out.size() - prompt.size() * size_t(c.prompts)), Repeat(prompt, c.prompts));
  }
}

TEST_F(ConsoleFrontEndTest, MsgQuestionAtEndOfInputMarksTheTextShown) {
  int answer = -5;
  RunOnConsole("", [&] {
    Msg_Append("msg.test.why", "The file exists.\n");
    answer = Msg_Question(Msg_YesNoButtons, "msg.test.q", "Overwrite it?\n");
  });
  EXPECT_EQ(answer, 1);
  // The question has shown the appended text, so nothing may stay pending even though nobody
  // answered.
  EXPECT_FALSE(Msg_HasPending());
}

// The carriage return goes back to the start of the line, and the blanks wipe out a longer text
// shown before. "Copying (37%)" has 13 characters and gets 67 blanks. The shown text must not
// exceed 80 characters, or the unsigned subtraction wraps.
std::string ProgressLine(const std::string& shown) { return "\r" + shown + std::string(80 - shown.size(), ' '); }

TEST_F(ConsoleFrontEndTest, ProgressOverwritesOneLineOf80Characters) {
  // Replaces just the text, and the percentage still follows it. The suffix " (50%)" takes 6
  // characters, so 74 letters fill the line exactly and 75 bring the notice. Only 100 percent ends
  // the line with a newline.
  const std::string notice = "[Message is too long to fit on a single line]";
  const struct {
    std::string text;
    int percent;
    std::string out;
  } cases[] = {
      {"Copying", 37, ProgressLine("Copying (37%)")},
      {"Copying", 99, ProgressLine("Copying (99%)")},
      {"Copying", 100, ProgressLine("Copying (100%)") + "\n"},
      {"", 0, ProgressLine(" (0%)")},
      {std::string(74, 'a'), 50, ProgressLine(std::string(74, 'a') + " (50%)")},  // exactly 80
      {std::string(75, 'a'), 50, ProgressLine(notice + " (50%)")},
      {std::string(90, 'a'), 100, ProgressLine(notice + " (100%)") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.percent));
    ConsoleOutput o = RunOnConsole("", [&] { Msg_Progress(c.percent, "msg.test.p", "%s", c.text.c_str()); });
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ConsoleFrontEndTest, FileNameIsTheFirstWordAndLeavesTheLine) {
  char* name = nullptr;
  std::string rest;
  ConsoleOutput o = RunOnConsole("  \n\t my.cow other\nnext\n", [&] {
    name = Msg_GetFileName("Where shall the copy go?");
    rest = msgtest::RestOfInput();
  });
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "my.cow");
  // The name is allocated for the caller, who must free it.
  std::free(name);
  // Unlike a question, the file name dialog leaves the rest of its line unread.
  EXPECT_EQ(rest, " other\nnext\n");
  EXPECT_EQ(o.out, "-- Where shall the copy go? --\nEnter a file name > ");
  EXPECT_EQ(o.err, "");
}

TEST_F(ConsoleFrontEndTest, FileNamePromptLineOnlyForANonEmptyPrompt) {
  // The cast gives both entries one type; a bare nullptr beside a string literal would not let the
  // list's type be deduced.
  for (const char* prompt : {static_cast<const char*>(nullptr), ""}) {
    char* name = nullptr;
    ConsoleOutput o = RunOnConsole("a.cow", [&] { name = Console_GetFileName(prompt); });
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "a.cow");
    std::free(name);
    EXPECT_EQ(o.out, "Enter a file name > ");
  }
}

TEST_F(ConsoleFrontEndTest, FileNameLongerThanTheLimitIsRefused) {
  const std::string longest(CONSOLE_FILENAME_MAX, 'n');
  const std::string tooLong(CONSOLE_FILENAME_MAX + 1, 'n');
  const struct {
    const char* name;
    std::string input;
    bool answered;
    std::string answer;
    // A word that is too long is consumed whole and asked for again, even when it ends the input,
    // so that case shows a second prompt before the end is noticed.
    int prompts;
  } cases[] = {
      {"longest accepted", longest + "\n", true, longest, 1},
      {"too long, then a short one", tooLong + "\nshort\n", true, "short", 2},
      {"too long, then the end", tooLong, false, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* name = nullptr;
    ConsoleOutput o = RunOnConsole(c.input, [&] { name = Console_GetFileName(nullptr); });
    if (c.answered) {
      ASSERT_NE(name, nullptr);
      // One side is a std::string, so this compares the characters and not the pointers.
      EXPECT_EQ(name, c.answer);
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(o.err, "\nEnd of input: no file name.\n");
    }
    std::free(name);
    EXPECT_EQ(o.out, Repeat("Enter a file name > ", c.prompts));
  }
}

TEST_F(ConsoleFrontEndTest, FileNameAtEndOfInputIsNone) {
  for (const char* input : {"", "   \n\n"}) {
    SCOPED_TRACE(input);
    // A non-null start value proves that the null result really came from the dialog; it is never
    // dereferenced.
    char* name = reinterpret_cast<char*>(1);
    ConsoleOutput o = RunOnConsole(input, [&] { name = Msg_GetFileName("Save as"); });
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(o.out, "-- Save as --\nEnter a file name > ");
    EXPECT_EQ(o.err, "\nEnd of input: no file name.\n");
  }
}

const char kRefusePrompt[] = "Do you refuse to ever see that hint again? [y/n]: ";

TEST_F(ConsoleFrontEndTest, HintAsksForAButtonThenForARefusal) {
  const struct {
    const char* name;
    int set;
    // Holds the answers to both questions in order. In the second case 1, x and "0 " use up three
    // number prompts; then "maybe", the empty line and "Y" use up three refusal prompts. An empty
    // line is thus a bad answer to the refusal, and case does not matter.
    const char* input;
    int answer;
    bool showAgain;
    std::string out;
  } cases[] = {
      {"cancel, keep", MSG_HINT_OKCANCEL, "1\nn\n", 1, true,
       "0) OK\n1) Cancel\n\nPlease choose a number [0-1]: \n" + std::string(kRefusePrompt) + "\n"},
      {"ok only, bad answers, refuse", MSG_HINT_OK, "1\nx\n0 \nmaybe\n\nY\n", 0, false,
       "0) OK\n\n" + Repeat("Please choose a number [0-0]: ", 3) + "\n" + Repeat(kRefusePrompt, 3) + "\n"},
      {"unknown set offers OK", 7, "0\nN\n", 0, true,
       "0) OK\n\nPlease choose a number [0-0]: \n" + std::string(kRefusePrompt) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int answer = -5;
    // Starts as the opposite of what is expected, so the dialog has to set it.
    bool showAgain = !c.showAgain;
    ConsoleOutput o = RunOnConsole(c.input, [&] { answer = Console_Hint("Read this.", c.set, &showAgain); });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(showAgain, c.showAgain);
    EXPECT_EQ(o.out, "Pelnix hint:\n\nRead this.\n\n" + c.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ConsoleFrontEndTest, HintAtEndOfInputRecordsNoRefusal) {
  const struct {
    const char* name;
    int set;
    const char* input;
    int answer;
    // The answer announced for the question at which the input ended. Standard error must hold one
    // such line only: without any input the refusal is not asked separately, and a button already
    // chosen stays chosen.
    const char* said;
  } cases[] = {
      {"ok/cancel, no input", MSG_HINT_OKCANCEL, "", 1, "\"Cancel\""},
      {"ok, no input", MSG_HINT_OK, "", 0, "\"OK\""},
      {"ok chosen, no refusal answer", MSG_HINT_OKCANCEL, "0\n", 0, "\"n\""},
      {"bad refusal answer, then the end", MSG_HINT_OKCANCEL, "0\nq\n", 0, "\"n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int answer = -5;
    bool showAgain = false;
    ConsoleOutput o = RunOnConsole(c.input, [&] { answer = Console_Hint("Read this.", c.set, &showAgain); });
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(showAgain);
    EXPECT_EQ(o.err, std::string("\nEnd of input: answering ") + c.said + ".\n");
  }
}

TEST_F(ConsoleFrontEndTest, RefusedHintIsNotShownAgain) {
  int first = -5, second = -5;
  // The input answers one hint only. The second call returns 2, for a hint not shown, and must
  // neither print nor read anything.
  ConsoleOutput o = RunOnConsole("0\ny\n", [&] {
    first = Msg_Hint(true, "hint.test.console", MSG_HINT_OKCANCEL, "Disk %s is on NFS.\n", "a.cow");
    second = Msg_Hint(true, "hint.test.console", MSG_HINT_OKCANCEL, "Disk %s is on NFS.\n", "a.cow");
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(o.out, "Pelnix hint:\n\nDisk a.cow is on NFS.\n\n0) OK\n1) Cancel\n\nPlease choose a number [0-1]: \n" +
                       std::string(kRefusePrompt) + "\n");
}

// A prompt must show before the console waits for its answer, also when
// standard output is fully buffered: the answer is only given once the
// prompt has been seen.
TEST_F(ConsoleFrontEndTest, PromptsShowBeforeTheAnswerIsAwaited) {
  const struct {
    const char* name;
    std::function<int()> dialog;
    const char* prompt;
    const char* answer;
    // The exit status expected of the child, or -1 for the hint, which needs a second answer and
    // must end with 6.
    int status;
  } cases[] = {
      {"question", [] { return Console_Question(Msg_YesNoButtons, "q"); }, "[0-1]: ", "1\n", 1},
      {"file name", [] {
         // The status tells whether the answer arrived: 3 for a name that starts with f, 4 for
         // none or another.
         char* name = Console_GetFileName("p");
         return name != nullptr && name[0] == 'f' ? 3 : 4;
       }, "> ", "f\n", 3},
      {"hint", [] {
         bool showAgain = true;
         // OK is button 0, so a refusal gives 0 + 6 and a kept hint 0 + 5.
         return Console_Hint("h", MSG_HINT_OK, &showAgain) + (showAgain ? 5 : 6);
       }, "[0-0]: ", "0\n", -1},
  };
  // A child that ended early must fail the case, not kill the test by SIGPIPE.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // Text still buffered here would be copied into the child by the fork and could appear a
    // second time.
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must not keep its own copy of the input's write end, or it would never see the
      // end of input after the parent closes its copy.
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      static char buf[BUFSIZ];
      setvbuf(stdout, buf, _IOFBF, sizeof buf);
      // Ends a child that hangs; the check for a normal exit below then fails.
      alarm(testsupport::kHangMs / 1000);
      // _exit does not flush the buffer, so a prompt reaches the pipe only if the dialog flushed
      // it.
      _exit(c.dialog());
    }
    close(in[0]);
    // With the parent's copy closed, the read below meets the end of the pipe if the child dies
    // early, instead of waiting on.
    close(out[1]);
    std::string seen = testsupport::ReadUntil(out[0], c.prompt);
    EXPECT_NE(seen.find(c.prompt), std::string::npos) << seen;
    // The hint asks twice; give the refusal answer once its prompt shows.
    if (write(in[1], c.answer, std::string(c.answer).size()) < 0) ADD_FAILURE();
    if (c.status < 0) {
      EXPECT_NE(testsupport::ReadUntil(out[0], "[y/n]: ").find("[y/n]: "), std::string::npos);
      if (write(in[1], "y\n", 2) < 0) ADD_FAILURE();
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status < 0 ? 6 : c.status);
  }
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
