// PLACEHOLDER: replaced by the real message layer.
#include "msg/msg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mapper/stub.h"

namespace {
std::string g_pending;
void AppendV(const char* id, const char* fmt, va_list ap) {
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, Msg_Localize(id, fmt), ap);
  g_pending += buf;
}
}  // namespace

const MsgButton Msg_YesNoButtons[] = {{"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
const MsgButton Msg_RetryCancelButtons[] = {{"msg.disk.retryButton", "Retry"}, {"msg.disk.cancelButton", "Cancel"}, {nullptr, nullptr}};
const MsgButton Msg_OKCancelButtons[] = {{"msg.disk.okButton", "OK"}, {"msg.disk.cancelButton", "Cancel"}, {nullptr, nullptr}};
const MsgButton Msg_RetryAbortButtons[] = {{"msg.retry", "Retry"}, {"msg.abort", "Abort"}, {nullptr, nullptr}};

void Msg_Append(const char* id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  AppendV(id, fmt, ap);
  va_end(ap);
}
void Msg_Post(MsgSeverity, const char* id, const char* fmt, ...) {
  if (id) {
    va_list ap;
    va_start(ap, fmt);
    AppendV(id, fmt, ap);
    va_end(ap);
  }
  std::fprintf(stderr, "%s", g_pending.c_str());
  g_pending.clear();
}
void Msg_PostPending(MsgSeverity s) { Msg_Post(s, nullptr, nullptr); }
void Msg_Reset() { g_pending.clear(); }
bool Msg_HasPending() { return !g_pending.empty(); }
void Msg_Clear() { g_pending.clear(); }
const char* Msg_PendingText() { return g_pending.c_str(); }
int Msg_Question(const MsgButton* buttons, const char*, const char*, ...) {
  int n = 0;
  while (buttons[n].id) n++;
  return n - 1;
}
void Msg_Progress(int, const char*, const char*, ...) {}
char* Msg_GetFileName(const char*) { return nullptr; }
const char* Msg_ErrString() { return std::strerror(errno); }
const char* Msg_ErrNumString(int err) { return std::strerror(err); }
void Msg_SetCallbacks(const MsgCallbacks*) {}
void Msg_GetCallbacks(MsgCallbacks*) {}
const char* Msg_Localize(const char*, const char* builtin) { return builtin; }
const char* Msg_GetString(const char*, const char* builtin) { return builtin; }
int Msg_Hint(bool, const char*, int, const char*, ...) { return 2; }
