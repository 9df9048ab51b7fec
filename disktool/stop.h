// How pelnix-disk ends before its command is done: on a termination signal
// (SIGINT, SIGTERM, SIGHUP) and when the user gives up after a failed file
// operation (Abort at the retry question, also the answer at the end of
// the input).
//
// A signal asks the disk library to stop at its next safe point (between
// two chunks of a copy, commit or shrink, and before a new file takes its
// name); the operation then fails as after any other failure and the
// command ends with 128 plus the signal's number. A signal that arrives
// while a question waits for its answer ends the process at once, as Abort
// does with status 1: both give back every lock this process holds and
// remove every new file not yet in its place. A commit so cut off is
// finished by running it again.
#pragma once

// Installs the signal handlers, the console's wait hooks and the library's
// abort handler. False (reported) when a handler cannot be set.
bool DiskTool_InstallStop();

// The termination signal received, or 0.
int DiskTool_StopSignal();

// A line written to standard error if the process ends early (the commit
// says how to finish it). The text is copied; "" for none.
void DiskTool_SetEarlyEndNote(const char* note);

// Gives back the locks, removes the unfinished new files, writes the early
// end note and ends the process with `status`.
[[noreturn]] void DiskTool_Exit(int status);
