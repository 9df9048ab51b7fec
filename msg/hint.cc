// Hints: explanatory messages the user may switch off for good.
//
// Whether a hint shows is a boolean setting named by the hint's id, and
// "hints.hideAll" switches them all off. The settings and the recording of
// a switch-off go through the configuration lookups (msg/msgconfig.h).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "msg/msg.h"
#include "msg/msgconfig.h"
#include "platform/diag.h"

namespace {

constexpr char kHintPrefix[] = "hint.";
constexpr std::size_t kHintTextSize = 2048;

}  // namespace

int Msg_Hint(bool defaultShow, const char* id, int buttonSet, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_MSG, id != nullptr);
  DIAG_ASSERT(FILEID_MSG, fmt != nullptr);
  DIAG_ASSERT(FILEID_MSG, std::strncmp(id, kHintPrefix, sizeof kHintPrefix - 1) == 0);

  bool hideAll = MsgConfig_GetBool(false, "hints.hideAll");
  bool shown = MsgConfig_GetBool(defaultShow, id);
  Log("Msg_Hint %s (%sshown)\n", id, shown && !hideAll ? "" : "not ");
  if (!shown || hideAll) return 2;

  // The text is stored under "msg." and the hint's id.
  std::string textId = std::string("msg.") + id;
  char text[kHintTextSize];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, Msg_Localize(textId.c_str(), fmt), ap);
  va_end(ap);
  std::size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';

  MsgCallbacks callbacks;
  Msg_GetCallbacks(&callbacks);
  DIAG_ASSERT(FILEID_MSG, callbacks.hint != nullptr);
  bool showAgain = true;
  int answer = callbacks.hint(text, buttonSet, &showAgain);
  if (!showAgain) MsgConfig_HintOff(id);
  return answer;
}
