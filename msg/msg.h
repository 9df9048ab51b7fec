// The message layer: the one channel through which library modules talk to
// the user.
//
// Modules append a reason under a message id (Msg_Append) and return a
// failure; nothing is shown until a later Msg_Post or Msg_Question shows all
// pending text, or Msg_Reset drops it. Showing and asking go through a table
// of five front-end callbacks, which starts out holding the console front
// end (msg/console.h). Every text shown under an id passes through
// Msg_Localize, where configured replacement texts plug in.
#pragma once

#include <cstdarg>

enum MsgSeverity { MSG_INFO = 0, MSG_WARNING = 1, MSG_ERROR = 2 };

// One button: {label id, built-in label}. A list ends with an entry whose id
// is null; a question answers the index of the chosen button.
struct MsgButton {
  const char* id;
  const char* label;
};

extern const MsgButton Msg_YesNoButtons[];        // 0 Yes, 1 No
extern const MsgButton Msg_RetryCancelButtons[];  // 0 Retry, 1 Cancel
extern const MsgButton Msg_OKCancelButtons[];     // 0 OK, 1 Cancel
extern const MsgButton Msg_RetryAbortButtons[];   // 0 Retry, 1 Abort

// Button sets of hints.
enum MsgHintButtons { MSG_HINT_OK = 0, MSG_HINT_OKCANCEL = 1 };

struct MsgCallbacks {
  // Shows a posted message. `id` may be null.
  void (*post)(MsgSeverity severity, const char* id, const char* text);
  // Asks for a file name. Answers a malloc'd string the caller frees, or null
  // when none can be had (end of input): callers take that as a refusal.
  char* (*getFileName)(const char* prompt);
  // Asks a question; answers the index of the chosen button.
  int (*question)(const MsgButton* buttons, const char* text);
  // Shows a progress line.
  void (*progress)(const char* text, int percent);
  // Shows a hint; answers 0 OK or 1 Cancel and sets *showAgain.
  int (*hint)(const char* text, int buttonSet, bool* showAgain);
};

// Appends the localised, formatted text to the pending text; shows nothing.
void Msg_Append(const char* id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Shows the pending text with this message appended, through `post`.
// With a null id the format must be null too, and only the pending text is
// posted (Msg_PostPending says so without a null format).
void Msg_Post(MsgSeverity severity, const char* id, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void Msg_PostPending(MsgSeverity severity);

void Msg_Reset();       // drops the pending text
bool Msg_HasPending();  // the pending text is not empty
void Msg_Clear();       // empties the whole buffer

// The pending text as it stands (empty when none); valid until the next
// message call. For callers that relay the reason themselves.
const char* Msg_PendingText();

// Asks with the pending text and this message; answers the button index.
int Msg_Question(const MsgButton* buttons, const char* id, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Shows a progress line; 100 means done. The text is not localised.
void Msg_Progress(int percent, const char* id, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Asks for a file name through the front end: malloc'd, or null at end of input.
char* Msg_GetFileName(const char* prompt);

// Text for errno, and for a given error number ("NO ERROR MSG" when unknown).
const char* Msg_ErrString();
const char* Msg_ErrNumString(int err);

void Msg_SetCallbacks(const MsgCallbacks* callbacks);
void Msg_GetCallbacks(MsgCallbacks* callbacks);

// The text to show under `id`: a configured replacement whose conversions
// match `builtin` in number, order and kind, else `builtin` itself.
const char* Msg_Localize(const char* id, const char* builtin) __attribute__((format_arg(2)));

// Public form of the same lookup for other modules.
const char* Msg_GetString(const char* id, const char* builtin) __attribute__((format_arg(2)));

// Shows a hint unless it is switched off (answers 2 then); 0 OK, 1 Cancel.
int Msg_Hint(bool defaultShow, const char* id, int buttonSet, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// A system call result the caller has no path for.
#define DIAG_SYSCALL(fileId) \
  Panic("Unimplemented system call return value %s:%d (%s)\n", (fileId), __LINE__, Msg_ErrString())
