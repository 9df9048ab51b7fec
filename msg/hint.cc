// Hints: explanatory messages the user may switch off for good.
//
// Whether a hint shows is a boolean setting named by the hint's id, and
// "hints.hideAll" switches them all off. The configuration layer that will
// hold these settings is not built yet; until it is, the settings live in a
// process-local table behind HintGetBool and HintSetBool, which are the one
// place where Config_GetBool and Config_SetBool plug in.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "msg/hint.h"
#include "msg/msg.h"
#include "platform/diag.h"

namespace {

constexpr char kHintPrefix[] = "hint.";
constexpr std::size_t kHintTextSize = 2048;

// Hint settings set in this process, by name.
std::map<std::string, bool>& HintSettings() {
  static std::map<std::string, bool> settings;
  return settings;
}

// The boolean setting `name`, or `defaultValue` when it was never set.
bool HintGetBool(bool defaultValue, const char* name) {
  auto it = HintSettings().find(name);
  return it != HintSettings().end() ? it->second : defaultValue;
}

void HintSetBool(bool value, const char* name) { HintSettings()[name] = value; }

}  // namespace

int Msg_Hint(bool defaultShow, const char* id, int buttonSet, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_MSG, id != nullptr);
  DIAG_ASSERT(FILEID_MSG, fmt != nullptr);
  DIAG_ASSERT(FILEID_MSG, std::strncmp(id, kHintPrefix, sizeof kHintPrefix - 1) == 0);

  bool hideAll = HintGetBool(false, "hints.hideAll");
  bool shown = HintGetBool(defaultShow, id);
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
  if (!showAgain) HintSetBool(false, id);
  return answer;
}

void MsgHintResetForTest() { HintSettings().clear(); }
