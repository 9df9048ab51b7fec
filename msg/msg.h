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

// The int underlying type lets the unnamed slots 3 to 5, which Msg_Post
// accepts, be held without leaving the enumeration's range.
enum MsgSeverity : int { MSG_INFO = 0, MSG_WARNING = 1, MSG_ERROR = 2 };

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
// The pending text lives in one buffer of 4096 bytes, of which 4095 are
// used. A text that does not fit behind what the buffer holds empties it
// first (the pending text is lost with the rest) and goes in at its start. A
// configured text that does not fit even then gives way to the built-in
// one; a built-in text longer than 4094 characters panics (NOT_IMPLEMENTED).
void Msg_Append(const char* id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Shows the pending text with this message appended, through `post`, with
// one trailing newline removed; the pending text then counts as shown.
// With a null id the format must be null too, and only the pending text is
// posted (Msg_PostPending says so without a null format).
// Asserted: severity from 0 to 5; no format without an id; something to post.
void Msg_Post(MsgSeverity severity, const char* id, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void Msg_PostPending(MsgSeverity severity);

void Msg_Reset();       // drops the pending text
bool Msg_HasPending();  // the pending text is not empty
void Msg_Clear();       // empties the whole buffer

// The pending text as it stands (empty when none); valid until the next
// message call. For callers that relay the reason themselves.
const char* Msg_PendingText();

// Asks with the pending text and this message (one trailing newline
// removed) through `question`; answers the chosen button's index, and the
// pending text counts as shown. Asserted: id, format and buttons given.
int Msg_Question(const MsgButton* buttons, const char* id, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Shows a progress line through `progress`; 100 means done. The text is not
// localised and is cut to 1023 characters; the id is accepted and unused.
// The pending text is not touched. Asserted: id and format given.
void Msg_Progress(int percent, const char* id, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Asks for a file name through the front end: malloc'd, or null at end of input.
char* Msg_GetFileName(const char* prompt);

// Text for errno, and for a given error number ("NO ERROR MSG" when unknown).
const char* Msg_ErrString();
const char* Msg_ErrNumString(int err);

// Replaces all five front-end entries; each must be given (asserted). The
// table starts out holding the console front end.
void Msg_SetCallbacks(const MsgCallbacks* callbacks);
// Copies the five current entries out.
void Msg_GetCallbacks(MsgCallbacks* callbacks);

// Puts the layer back as a process starts: an empty buffer, the console
// front end, no hint switched off. For tests only, between one test and the
// next.
void Msg_ResetForTest();

// The text to show under `id`: a configured replacement whose conversions
// match `builtin` in number, order and kind (MsgText_ConversionsMatch), else
// `builtin` itself. The answer is never freed by the caller. Asserted: an id
// is given and there is an answer (so `builtin` may be null only where the
// configuration holds a text).
const char* Msg_Localize(const char* id, const char* builtin) __attribute__((format_arg(2)));

// Public form of the same lookup for other modules; both arguments must be
// given (asserted).
const char* Msg_GetString(const char* id, const char* builtin) __attribute__((format_arg(2)));

// Shows a hint through `hint` unless it is switched off, by the boolean
// setting named by its id (default `defaultShow`) or by "hints.hideAll";
// answers 2 then, else 0 OK or 1 Cancel. The text is localised under "msg."
// and the id, cut to 2047 characters, with one trailing newline removed; the
// pending text is not used. A refusal to see the hint again switches it off
// through the configuration lookups (msg/msgconfig.h): for good where a
// configuration is installed, else for the rest of the process. Asserted:
// id and format given, the id begins with "hint.".
int Msg_Hint(bool defaultShow, const char* id, int buttonSet, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// A system call result the caller has no path for.
#define DIAG_SYSCALL(fileId) \
  Panic("Unimplemented system call return value %s:%d (%s)\n", (fileId), __LINE__, Msg_ErrString())
