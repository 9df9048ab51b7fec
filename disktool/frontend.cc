// pelnix-disk's front end over the console's.
#include "disktool/frontend.h"

#include <cstdio>
#include <cstring>

#include "msg/console.h"
#include "msg/msg.h"

namespace {

constexpr int kProgressWidth = 80;

// The console's progress line, on standard error: standard output carries
// the results (JSON among them) and the questions.
void StderrProgress(const char* text, int percent) {
  char line[kProgressWidth + 1];
  int n = std::snprintf(line, sizeof line, "%s (%d%%)", text, percent);
  if (n < 0 || n > kProgressWidth) {
    n = std::snprintf(line, sizeof line, "[Message is too long to fit on a single line] (%d%%)", percent);
  }
  std::memset(line + n, ' ', static_cast<size_t>(kProgressWidth - n));
  line[kProgressWidth] = '\0';
  std::fprintf(stderr, "\r%s%s", line, percent > 99 ? "\n" : "");
  std::fflush(stderr);
}

void NoProgress(const char*, int) {}

// Answers Yes where a question offers it; any other question is asked.
int YesQuestion(const MsgButton* buttons, const char* text) {
  for (int i = 0; buttons[i].id != nullptr; ++i) {
    if (std::strcmp(buttons[i].id, "msg.disk.yesButton") == 0) return i;
  }
  return Console_Question(buttons, text);
}

}  // namespace

void DiskTool_InstallFrontEnd(bool yes, bool quiet) {
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  cb.progress = quiet ? NoProgress : StderrProgress;
  if (yes) cb.question = YesQuestion;
  Msg_SetCallbacks(&cb);
}
