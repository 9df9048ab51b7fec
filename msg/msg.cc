// The message layer: the process-wide pending text, posting, questions,
// progress lines, file name prompts and the front-end table.
//
// The pending text lives in one 4096-byte buffer allocated at the first
// append and never freed. Three offsets run through it: base (0), start
// (the first byte not yet shown) and end (the NUL after the last text).
// Texts are only ever formatted into the bytes from end up to, not
// including, the last byte, so at most 4095 bytes are in use. When a text
// does not fit behind what is there, the whole buffer is emptied, pending
// text included, and the text goes in at base; only a text that does not fit
// even then (more than 4094 characters) is a fault.
#include "msg/msg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg/console.h"
#include "msg/console_input.h"
#include "msg/hint.h"
#include "msg/msgtext.h"
#include "platform/diag.h"

namespace {

constexpr std::size_t kBufferSize = 4096;
// The bytes a text may be formatted into: all but the buffer's last.
constexpr std::size_t kUsable = kBufferSize - 1;

char* g_buffer = nullptr;  // base; null until the first append
std::size_t g_start = 0;
std::size_t g_end = 0;

const MsgCallbacks kConsoleCallbacks = {
    Console_Post, Console_GetFileName, Console_Question, Console_Progress, Console_Hint,
};

MsgCallbacks g_callbacks = kConsoleCallbacks;

void MsgAllocBuffer() {
  if (g_buffer != nullptr) return;
  g_buffer = static_cast<char*>(std::malloc(kBufferSize));
  if (g_buffer == nullptr) Panic("Out of memory -- fatal \n");
  g_buffer[0] = '\0';
  g_start = g_end = 0;
}

void MsgEmpty() {
  g_buffer[0] = '\0';
  g_start = g_end = 0;
}

// Formats into the room from end; true when the whole text fit.
[[gnu::format(printf, 1, 0)]] bool MsgFormatAtEnd(const char* fmt, va_list ap) {
  std::size_t room = kUsable - g_end;
  int n = std::vsnprintf(g_buffer + g_end, room, fmt, ap);
  if (n < 0 || static_cast<std::size_t>(n) >= room) {
    g_buffer[g_end] = '\0';  // drop the cut text; the buffer stays as it was
    return false;
  }
  g_end += static_cast<std::size_t>(n);
  return true;
}

// Appends the localised, formatted text of `id` to the pending text.
[[gnu::format(printf, 2, 0)]] void MsgAppendV(const char* id, const char* fmt, va_list ap) {
  MsgAllocBuffer();
  va_list again, builtin;
  va_copy(again, ap);
  va_copy(builtin, ap);
  // The lookup is repeated rather than kept in a variable so that the
  // compiler can check the format through it.
  bool fit = MsgFormatAtEnd(Msg_Localize(id, fmt), ap);
  if (!fit) {
    MsgEmpty();
    fit = MsgFormatAtEnd(Msg_Localize(id, fmt), again);
  }
  // A configured text too long for the buffer gives way to the built-in one:
  // a configuration file never makes a message a fault.
  if (!fit && Msg_Localize(id, fmt) != fmt) {
    MsgEmpty();
    fit = MsgFormatAtEnd(fmt, builtin);
  }
  va_end(builtin);
  va_end(again);
  if (!fit) DIAG_NOT_IMPLEMENTED(FILEID_MSG);
}

// Removes one trailing newline of the pending text, which is not empty.
void MsgTrimNewline() {
  if (g_buffer[g_end - 1] == '\n') g_buffer[--g_end] = '\0';
}

// The pending text becomes shown text.
void MsgMarkShown() { g_start = g_end; }

}  // namespace

const MsgButton Msg_YesNoButtons[] = {
    {"msg.disk.yesButton", "Yes"},
    {"msg.disk.noButton", "No"},
    {nullptr, nullptr},
};
const MsgButton Msg_RetryCancelButtons[] = {
    {"msg.disk.retryButton", "Retry"},
    {"msg.disk.cancelButton", "Cancel"},
    {nullptr, nullptr},
};
const MsgButton Msg_OKCancelButtons[] = {
    {"msg.disk.okButton", "OK"},
    {"msg.disk.cancelButton", "Cancel"},
    {nullptr, nullptr},
};
const MsgButton Msg_RetryAbortButtons[] = {
    {"msg.retry", "Retry"},
    {"msg.abort", "Abort"},
    {nullptr, nullptr},
};

void Msg_Append(const char* id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  MsgAppendV(id, fmt, ap);
  va_end(ap);
}

void Msg_Post(MsgSeverity severity, const char* id, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_MSG, severity >= 0 && severity <= 5);
  if (id != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    MsgAppendV(id, fmt, ap);
    va_end(ap);
  } else {
    DIAG_ASSERT(FILEID_MSG, fmt == nullptr);
  }
  DIAG_ASSERT(FILEID_MSG, Msg_HasPending());
  MsgTrimNewline();
  Log("Msg_Post %s: %s\n%s\n", MsgText_BuiltinSeverityName(severity), id != nullptr ? id : "",
      g_buffer + g_start);
  g_callbacks.post(severity, id, g_buffer + g_start);
  MsgMarkShown();
}

void Msg_PostPending(MsgSeverity severity) { Msg_Post(severity, nullptr, nullptr); }

void Msg_Reset() {
  if (g_buffer == nullptr) return;
  g_buffer[g_start] = '\0';
  g_end = g_start;
}

bool Msg_HasPending() { return g_end != g_start; }

void Msg_Clear() {
  if (g_buffer != nullptr) MsgEmpty();
}

const char* Msg_PendingText() { return g_buffer != nullptr ? g_buffer + g_start : ""; }

int Msg_Question(const MsgButton* buttons, const char* id, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_MSG, id != nullptr);
  DIAG_ASSERT(FILEID_MSG, fmt != nullptr);
  DIAG_ASSERT(FILEID_MSG, buttons != nullptr);
  va_list ap;
  va_start(ap, fmt);
  MsgAppendV(id, fmt, ap);
  va_end(ap);
  // An empty text leaves nothing pending, and nothing to trim.
  if (Msg_HasPending()) MsgTrimNewline();
  int answer = g_callbacks.question(buttons, g_buffer + g_start);
  MsgMarkShown();
  return answer;
}

void Msg_Progress(int percent, const char* id, const char* fmt, ...) {
  DIAG_ASSERT(FILEID_MSG, id != nullptr);
  DIAG_ASSERT(FILEID_MSG, fmt != nullptr);
  // Progress lines are not localised: the id is accepted and not used.
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  DIAG_ASSERT(FILEID_MSG, g_callbacks.progress != nullptr);
  g_callbacks.progress(text, percent);
}

char* Msg_GetFileName(const char* prompt) { return g_callbacks.getFileName(prompt); }

const char* Msg_ErrString() { return Msg_ErrNumString(errno); }

const char* Msg_ErrNumString(int err) {
  // strerrordesc_np answers null for a number the system has no message
  // for, and unlike strerror never formats an "Unknown error" text.
  const char* text = err >= 0 ? strerrordesc_np(err) : nullptr;
  return text != nullptr ? text : "NO ERROR MSG";
}

void Msg_SetCallbacks(const MsgCallbacks* callbacks) {
  DIAG_ASSERT(FILEID_MSG, callbacks->post != nullptr);
  DIAG_ASSERT(FILEID_MSG, callbacks->question != nullptr);
  DIAG_ASSERT(FILEID_MSG, callbacks->getFileName != nullptr);
  DIAG_ASSERT(FILEID_MSG, callbacks->progress != nullptr);
  DIAG_ASSERT(FILEID_MSG, callbacks->hint != nullptr);
  g_callbacks = *callbacks;
}

void Msg_GetCallbacks(MsgCallbacks* callbacks) { *callbacks = g_callbacks; }

void Msg_ResetForTest() {
  Msg_Clear();
  ConsoleInput_SetWaitHooks({});
  g_callbacks = kConsoleCallbacks;
  MsgHintResetForTest();
}
