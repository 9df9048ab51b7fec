// The console front end of the message layer: the five entries that the
// front-end table starts out holding. Messages go to standard error;
// questions, hints, progress lines and file name prompts go to standard
// output, and answers are read from standard input. Standard output is
// flushed before every read, so a prompt shows even when it is buffered.
//
// End of input. Standard input may end (or fail) at any point; no dialog
// waits or asks again after that. It says on standard error that the input
// has ended and with which answer ("\nEnd of input: answering \"Abort\".\n",
// "\nEnd of input: no file name.\n"), and returns the answer that changes
// nothing and loses nothing:
//   - a question: the button "msg.disk.cancelButton" (Cancel) if the list has
//     it, else "msg.abort" or "msg.Abort" (Abort), else "msg.disk.noButton"
//     (No), else "DoNotSaveMsg" (Do not save), else the last button;
//   - a file name prompt: null;
//   - a hint: Cancel where the set offers it, else OK; a hint never records a
//     refusal at end of input (the show-again flag stays true).
#pragma once

#include <cstddef>
#include <string>

#include "msg/msg.h"

// The longest file name word Console_GetFileName accepts. A longer word is
// refused as a whole (read to its end, then the prompt is written again);
// it is never cut, because a cut name would name another file.
inline constexpr std::size_t CONSOLE_FILENAME_MAX = 1051;

// The index of the button a question of `buttons` takes when no answer can
// be read: the first of the list above that the buttons hold, else the last.
int Console_SafeButton(const MsgButton* buttons);

// Writes the message box "\n-----------\n<severity name>:\n<text>\n-----------\n\n"
// to standard error. The id is not shown.
void Console_Post(MsgSeverity severity, const char* id, const char* text);

// Writes "Pelnix question:", the text and one "<index>) <label>" line per
// button to standard output, then asks "Please choose a number [0-<n>]: "
// until an answer from 0 to the highest index is read. Each answer's line is
// read to its end. The list must hold at least one button (asserted).
// Answers the chosen index, or at end of input the index described above.
int Console_Question(const MsgButton* buttons, const char* text);

// Writes a carriage return and "<text> (<percent>%)" padded with spaces to
// 80 characters to standard output (a notice takes the text's place when it
// does not fit), flushes, and ends the line when percent is above 99.
void Console_Progress(const char* text, int percent);

// The text of a progress line: "<text> (<percent>%)", or the notice in its
// place, padded with spaces to 80 characters when `padded`.
std::string Console_ProgressLine(const char* text, int percent, bool padded);

// Writes "-- <prompt> --" when a non-empty prompt is given, then asks
// "Enter a file name > " until a word is read; the rest of its line is left
// unread. Answers a malloc'd copy of the word, which the caller frees, or
// null at end of input.
char* Console_GetFileName(const char* prompt);

// Shows a hint with the buttons of `buttonSet` (MSG_HINT_OK: OK;
// MSG_HINT_OKCANCEL: OK and Cancel; any other set is offered as MSG_HINT_OK),
// asks for a button, then asks whether the hint should never be shown again
// and sets *showAgain accordingly. Answers 0 for OK, 1 for Cancel.
int Console_Hint(const char* text, int buttonSet, bool* showAgain);
