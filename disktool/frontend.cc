// pelnix-disk's front end over the console's.
#include "disktool/frontend.h"

#include <strings.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg/console.h"
#include "msg/console_input.h"
#include "msg/msg.h"
#include "msg/msgtext.h"
#include "platform/syscall.h"

namespace {

// The callbacks take no context, so the front end's one object lives here.
struct FrontEnd {
  bool yes = false;
  DiskToolProgress progress = DiskToolProgress::kAuto;
  bool inputIsTerminal = false;
  bool errorIsTerminal = false;
  bool messagesShown = true;
  std::string subject;
  // The progress line: the last one shown, when, and whether a terminal
  // line is still open (no newline after it yet).
  int lastPercent = -1;
  int64_t lastShownMs = 0;
  bool lineOpen = false;
};
FrontEnd g_front;

// Ends an open progress line, so that what follows starts a line of its own.
void CloseProgressLine() {
  if (!g_front.lineOpen) return;
  std::fputc('\n', stderr);
  g_front.lineOpen = false;
}

void WriteLine(const std::string& text) {
  CloseProgressLine();
  std::string line = "pelnix-disk: ";
  if (!g_front.subject.empty()) line += g_front.subject + ": ";
  line += text;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

[[gnu::format(printf, 1, 2)]] void Prompt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

int ButtonIndex(const MsgButton* buttons, const char* const* ids, size_t n) {
  for (int i = 0; buttons[i].id != nullptr; ++i) {
    for (size_t k = 0; k < n; ++k) {
      if (std::strcmp(buttons[i].id, ids[k]) == 0) return i;
    }
  }
  return -1;
}

// The buttons y and n stand for, -1 where a list has none.
struct YesNo {
  int yes;
  int no;
};

YesNo YesNoOf(const MsgButton* buttons) {
  static constexpr const char* kYes[] = {"msg.disk.yesButton", "msg.disk.okButton"};
  static constexpr const char* kNo[] = {"msg.disk.noButton", "msg.disk.cancelButton"};
  return {ButtonIndex(buttons, kYes, 2), ButtonIndex(buttons, kNo, 2)};
}

// Reads an answer from 0 to `highest`, or y/n where `yn` names them. False
// at the end of the input.
bool ReadChoice(int highest, YesNo yn, int* answer) {
  ConsoleInput in(stdin);
  const bool offersYesNo = yn.yes >= 0 && yn.no >= 0;
  for (;;) {
    Prompt("Choose a number [0-%d]%s: ", highest, offersYesNo ? " or y/n" : "");
    std::string word;
    ConsoleRead read = in.ReadWord(&word, 16);
    if (read == ConsoleRead::kEnd) return false;
    const bool lineEnded = in.DiscardLine();
    if (read == ConsoleRead::kValue) {
      if (offersYesNo && (strcasecmp(word.c_str(), "y") == 0 || strcasecmp(word.c_str(), "yes") == 0)) {
        *answer = yn.yes;
        return true;
      }
      if (offersYesNo && (strcasecmp(word.c_str(), "n") == 0 || strcasecmp(word.c_str(), "no") == 0)) {
        *answer = yn.no;
        return true;
      }
      if (word.find_first_not_of("0123456789") == std::string::npos && word.size() <= 9) {
        const int n = std::atoi(word.c_str());
        if (n <= highest) {
          *answer = n;
          return true;
        }
      }
    }
    if (!lineEnded) return false;
  }
}

// The answer taken without asking, said in one line.
void SayDefault(const char* label) {
  WriteLine(std::string("answering \"") + label + "\": " +
            (g_front.inputIsTerminal ? "the input has ended" : "standard input is not a terminal"));
}

// A configuration file's error, "Dictionary Error\nFile: F   Line: N\n
// reason", as one line about the file: "F: line N: reason"; one that names
// no line, "Dictionary Error\nreason", as "configuration: reason". False
// for any other text (a configured replacement, say).
bool ConfigurationError(const char* id, const char* text, std::string* line) {
  static constexpr char kHead[] = "Dictionary Error\n";
  static constexpr char kFile[] = "Dictionary Error\nFile: ";
  static constexpr char kLine[] = "   Line: ";
  if (std::strcmp(id, "msg.dictionary.error") == 0 && std::strncmp(text, kHead, sizeof kHead - 1) == 0) {
    *line = "configuration: " + DiskTool_OneLine(text + sizeof kHead - 1);
    return true;
  }
  if (std::strcmp(id, "msg.dictionary.errorfileline") != 0 || std::strncmp(text, kFile, sizeof kFile - 1) != 0) {
    return false;
  }
  const char* file = text + sizeof kFile - 1;
  const char* at = std::strstr(file, kLine);
  if (at == nullptr) return false;
  const char* number = at + sizeof kLine - 1;
  const char* end = number;
  while (*end >= '0' && *end <= '9') ++end;
  if (end == number || *end != '\n') return false;
  *line = std::string(file, at) + ": line " + std::string(number, end) + ": " + DiskTool_OneLine(end + 1);
  return true;
}

void Post(MsgSeverity severity, const char* id, const char* text) {
  if (!g_front.messagesShown) return;
  const std::string kind = severity == MSG_WARNING ? "warning: " : "";
  std::string fileLine;
  if (id != nullptr && ConfigurationError(id, text, &fileLine)) {
    // About the configuration, whatever the command works on.
    CloseProgressLine();
    std::fprintf(stderr, "pelnix-disk: %s%s\n", kind.c_str(), fileLine.c_str());
    std::fflush(stderr);
    return;
  }
  WriteLine(kind + DiskTool_OneLine(text));
}

int Question(const MsgButton* buttons, const char* text) {
  const YesNo yn = YesNoOf(buttons);
  if (g_front.yes && yn.yes >= 0 && std::strcmp(buttons[yn.yes].id, "msg.disk.yesButton") == 0) return yn.yes;
  WriteLine(DiskTool_OneLine(text));
  int count = 0;
  while (buttons[count].id != nullptr) ++count;
  int answer = 0;
  if (g_front.inputIsTerminal) {
    for (int i = 0; i < count; ++i) Prompt("  %d) %s\n", i, MsgText_Label(buttons[i].id, buttons[i].label));
    if (ReadChoice(count - 1, yn, &answer)) return answer;
  }
  answer = Console_SafeButton(buttons);
  SayDefault(MsgText_Label(buttons[answer].id, buttons[answer].label));
  return answer;
}

int Hint(const char* text, int buttonSet, bool* showAgain) {
  *showAgain = true;
  const bool okCancel = buttonSet == MSG_HINT_OKCANCEL;
  WriteLine("hint: " + DiskTool_OneLine(text));
  int answer = 0;
  if (okCancel) {
    if (!g_front.inputIsTerminal) {
      SayDefault("Cancel");
      return 1;
    }
    Prompt("  0) OK\n  1) Cancel\n");
    if (!ReadChoice(1, {0, 1}, &answer)) {
      SayDefault("Cancel");
      return 1;
    }
  }
  if (!g_front.inputIsTerminal) return answer;
  ConsoleInput in(stdin);
  for (;;) {
    Prompt("Do you refuse to ever see that hint again? [y/n]: ");
    std::string word;
    ConsoleRead read = in.ReadWord(&word, 16);
    if (read == ConsoleRead::kEnd) break;
    const bool lineEnded = in.DiscardLine();
    if (read == ConsoleRead::kValue && (word == "y" || word == "Y" || word == "n" || word == "N")) {
      *showAgain = word == "n" || word == "N";
      break;
    }
    if (!lineEnded) break;
  }
  return answer;
}

int64_t NowMs() {
  struct timespec ts {};
  g_sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void Progress(const char* text, int percent) {
  if (g_front.progress == DiskToolProgress::kNever) return;
  if (g_front.progress == DiskToolProgress::kAuto && !g_front.errorIsTerminal) return;
  const int64_t now = NowMs();
  const bool first = g_front.lastPercent < 0;
  const bool last = percent > 99;
  if (!first && !last && (percent == g_front.lastPercent || now - g_front.lastShownMs < kDiskToolProgressGapMs)) {
    return;
  }
  g_front.lastShownMs = now;
  g_front.lastPercent = last ? -1 : percent;  // the next call after the last starts anew
  const std::string line = Console_ProgressLine(text, percent, g_front.errorIsTerminal);
  if (g_front.errorIsTerminal) {
    std::fprintf(stderr, "\r%s%s", line.c_str(), last ? "\n" : "");
    g_front.lineOpen = !last;
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

char* GetFileName(const char* prompt) {
  if (prompt != nullptr && prompt[0] != '\0') WriteLine(DiskTool_OneLine(prompt));
  if (g_front.inputIsTerminal) {
    ConsoleInput in(stdin);
    std::string word;
    for (;;) {
      Prompt("Enter a file name > ");
      ConsoleRead read = in.ReadWord(&word, CONSOLE_FILENAME_MAX);
      if (read == ConsoleRead::kEnd) break;
      if (read == ConsoleRead::kValue) return strdup(word.c_str());
    }
  }
  WriteLine(std::string("no file name: ") +
            (g_front.inputIsTerminal ? "the input has ended" : "standard input is not a terminal"));
  return nullptr;
}

}  // namespace

std::string DiskTool_OneLine(const char* text) {
  std::string out;
  const char* p = text;
  while (*p != '\0') {
    const char* nl = std::strchr(p, '\n');
    const char* end = nl != nullptr ? nl : p + std::strlen(p);
    const char* b = p;
    while (b < end && (*b == ' ' || *b == '\t' || *b == '\r')) ++b;
    const char* e = end;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) --e;
    if (e > b) {
      // A line that goes on in lower case, or after a punctuation mark, is
      // prose wrapped at its width; a capital after a bare end starts the
      // next message.
      if (!out.empty()) {
        const bool continues = std::strchr(".:;,!?", out.back()) != nullptr || !(*b >= 'A' && *b <= 'Z');
        out += continues ? " " : "; ";
      }
      out.append(b, e);
    }
    p = nl != nullptr ? nl + 1 : end;
  }
  return out;
}

void DiskTool_InstallFrontEnd(const DiskToolFrontEndOptions& options) {
  g_front.yes = options.yes;
  g_front.progress = options.progress;
  g_front.inputIsTerminal = g_sys.isatty(0) == 1;
  g_front.errorIsTerminal = g_sys.isatty(2) == 1;
  MsgCallbacks cb{Post, GetFileName, Question, Progress, Hint};
  Msg_SetCallbacks(&cb);
}

void DiskTool_SetSubject(const char* file) { g_front.subject = file; }

void DiskTool_ShowMessages(bool shown) { g_front.messagesShown = shown; }

void DiskTool_Reportf(const char* fmt, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  WriteLine(DiskTool_OneLine(text));
}
