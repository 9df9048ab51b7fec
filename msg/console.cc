// The console front end: message boxes, questions, progress lines, file
// name prompts and hints on the standard streams.
//
// Every loop that asks again after a bad answer also ends when the input
// does, through ConsoleInput, which reports end of input on every read.
#include "msg/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "msg/console_input.h"
#include "msg/msgtext.h"
#include "platform/diag.h"

namespace {

constexpr int kProgressWidth = 80;

// Ids of the buttons that change nothing and lose nothing, most cautious
// first: the answer a question takes when the input has ended.
constexpr const char* kSafeButtonIds[] = {
    "msg.disk.cancelButton", "msg.abort", "msg.Abort", "msg.disk.noButton", "DoNotSaveMsg",
};

// Labels of the hint buttons, by index. They are not localised.
constexpr const char* kHintLabels[] = {"OK", "Cancel"};

// Writes a prompt and makes sure it shows before input is awaited.
[[gnu::format(printf, 1, 2)]] void ConsolePrompt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// Says on standard error that the input has ended and what is answered.
[[gnu::format(printf, 1, 2)]] void ConsoleEndOfInput(const char* fmt, ...) {
  std::fflush(stdout);
  std::fputs("\nEnd of input: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputs(".\n", stderr);
  std::fflush(stderr);
}

// Asks for a number from 0 to `highest` until one is given; each answer's
// line is read to its end. False when the input ends first.
bool ConsoleChooseNumber(int highest, int* answer) {
  ConsoleInput in(stdin);
  for (;;) {
    ConsolePrompt("Please choose a number [0-%d]: ", highest);
    int n = 0;
    ConsoleRead read = in.ReadInt(&n);
    if (read == ConsoleRead::kEnd) return false;
    bool lineEnded = in.DiscardLine();
    if (read == ConsoleRead::kValue && n >= 0 && n <= highest) {
      *answer = n;
      return true;
    }
    if (!lineEnded) return false;
  }
}

int ConsoleButtonCount(const MsgButton* buttons) {
  int count = 0;
  while (buttons[count].id != nullptr) ++count;
  return count;
}

// The index of the button to take when no answer can be read.
int ConsoleSafeButton(const MsgButton* buttons, int count) {
  for (const char* safe : kSafeButtonIds) {
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(buttons[i].id, safe) == 0) return i;
    }
  }
  return count - 1;
}

// Asks whether the hint should never show again. True when an answer was
// read (stored in *refused), false when the input ended first.
bool ConsoleAskRefusal(bool* refused) {
  ConsoleInput in(stdin);
  for (;;) {
    ConsolePrompt("Do you refuse to ever see that hint again? [y/n]: ");
    int c = 0;
    if (in.ReadChar(&c) == ConsoleRead::kEnd) return false;
    // A bare newline is the whole line; anything else has its line read
    // to the end.
    bool lineEnded = c == '\n' || in.DiscardLine();
    if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
      *refused = c == 'y' || c == 'Y';
      return true;
    }
    if (!lineEnded) return false;
  }
}

}  // namespace

int Console_SafeButton(const MsgButton* buttons) {
  int count = ConsoleButtonCount(buttons);
  DIAG_ASSERT(FILEID_MSG, count > 0);
  return ConsoleSafeButton(buttons, count);
}

void Console_Post(MsgSeverity severity, const char* id, const char* text) {
  (void)id;
  std::fprintf(stderr, "\n-----------\n%s:\n%s\n-----------\n\n", MsgText_SeverityName(severity),
               text);
  std::fflush(stderr);
}

int Console_Question(const MsgButton* buttons, const char* text) {
  int count = ConsoleButtonCount(buttons);
  DIAG_ASSERT(FILEID_MSG, count > 0);
  std::printf("Pelnix question:\n\n%s\n\n", text);
  for (int i = 0; i < count; ++i) {
    std::printf("%d) %s\n", i, MsgText_Label(buttons[i].id, buttons[i].label));
  }
  std::fputs("\n", stdout);
  int answer = 0;
  if (ConsoleChooseNumber(count - 1, &answer)) return answer;
  answer = ConsoleSafeButton(buttons, count);
  ConsoleEndOfInput("answering \"%s\"", MsgText_Label(buttons[answer].id, buttons[answer].label));
  return answer;
}

std::string Console_ProgressLine(const char* text, int percent, bool padded) {
  char line[kProgressWidth + 1];
  int n = std::snprintf(line, sizeof line, "%s (%d%%)", text, percent);
  if (n < 0 || n > kProgressWidth) {
    n = std::snprintf(line, sizeof line, "[Message is too long to fit on a single line] (%d%%)",
                      percent);
  }
  std::string s(line, static_cast<std::size_t>(n));
  if (padded) s.resize(kProgressWidth, ' ');
  return s;
}

void Console_Progress(const char* text, int percent) {
  std::printf("\r%s", Console_ProgressLine(text, percent, true).c_str());
  std::fflush(stdout);
  if (percent > 99) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
}

char* Console_GetFileName(const char* prompt) {
  if (prompt != nullptr && prompt[0] != '\0') std::printf("-- %s --\n", prompt);
  ConsoleInput in(stdin);
  std::string word;
  for (;;) {
    ConsolePrompt("Enter a file name > ");
    ConsoleRead read = in.ReadWord(&word, CONSOLE_FILENAME_MAX);
    if (read == ConsoleRead::kValue) break;
    if (read == ConsoleRead::kEnd) {
      ConsoleEndOfInput("no file name");
      return nullptr;
    }
  }
  char* copy = strdup(word.c_str());
  if (copy == nullptr) DIAG_NOT_IMPLEMENTED(FILEID_MSG);
  return copy;
}

int Console_Hint(const char* text, int buttonSet, bool* showAgain) {
  int highest = buttonSet == MSG_HINT_OKCANCEL ? 1 : 0;
  *showAgain = true;
  std::printf("Pelnix hint:\n\n%s\n\n", text);
  for (int i = 0; i <= highest; ++i) std::printf("%d) %s\n", i, kHintLabels[i]);
  std::fputs("\n", stdout);
  int answer = 0;
  if (!ConsoleChooseNumber(highest, &answer)) {
    ConsoleEndOfInput("answering \"%s\"", kHintLabels[highest]);
    return highest;
  }
  std::fputs("\n", stdout);
  bool refused = false;
  if (!ConsoleAskRefusal(&refused)) {
    ConsoleEndOfInput("answering \"n\"");
    return answer;
  }
  *showAgain = !refused;
  std::fputs("\n", stdout);
  return answer;
}
