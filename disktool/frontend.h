// The message front end of pelnix-disk, installed over the console's for
// the whole process. Standard output carries only a command's result; every
// message, question, hint and progress line goes to standard error:
//
//   - a message is one line, "pelnix-disk: FILE: text" (FILE the file the
//     command works on; "warning: " before the text of a warning), the lines
//     of the library's text joined; an error of a configuration file is
//     "pelnix-disk: CONFIGFILE: line N: text" instead;
//   - a question is asked on standard error when standard input is a
//     terminal, answered by its number, or by y or n where it offers Yes and
//     No or OK and Cancel. Otherwise no question waits: it takes the answer
//     that changes nothing (Console_SafeButton) and says so in one line. -y
//     answers Yes wherever a question offers it, without asking;
//   - hints are shown the same way; a hint with only OK asks nothing but, on
//     a terminal, whether to show it again;
//   - progress lines show only when standard error is a terminal (always
//     under -p, never under -q), at most one new line every
//     kDiskToolProgressGapMs besides the first and the last; on a terminal
//     they overwrite one line, elsewhere each is a line of its own.
#pragma once

#include <cstdint>
#include <string>

enum class DiskToolProgress { kAuto, kAlways, kNever };

struct DiskToolFrontEndOptions {
  bool yes = false;
  DiskToolProgress progress = DiskToolProgress::kAuto;
};

inline constexpr int64_t kDiskToolProgressGapMs = 250;

void DiskTool_InstallFrontEnd(const DiskToolFrontEndOptions& options);

// While false, posted messages are dropped (questions and hints still
// show): for a step whose complaints were already said otherwise.
void DiskTool_ShowMessages(bool shown);

// The file the messages from now on are about ("" for none). Copied.
void DiskTool_SetSubject(const char* file);

// Writes "pelnix-disk: FILE: text" (FILE the subject, left out when there is
// none) to standard error, the text's lines joined into one.
void DiskTool_Reportf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The lines of a message joined into one: each line trimmed, empty lines
// dropped, and a blank between two lines, or "; " where the first ends
// without a punctuation mark and the next begins with a capital (the
// library's messages follow each other without a separator of their own).
std::string DiskTool_OneLine(const char* text);
