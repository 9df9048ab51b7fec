// The termination signal and the process-wide state that the exit path
// cleans up: the open disk and the listening socket.
//
// The handler never closes the disk while a disk read or write is running.
// The main flow marks the stretches where it waits in a system call with a
// TermWindow; a signal that arrives inside one ends the process at once, and
// one that arrives elsewhere is remembered and acted on when the next window
// opens. Because the window is opened before the pending flag is tested, no
// signal falls between the test and the wait.
#pragma once

#include <sys/types.h>

struct DiskHandle;

// Process-wide state shared with the exit path.
extern DiskHandle* g_openDisk;    // forgotten once closed
extern int g_listenSocket;        // -1: none
extern volatile pid_t g_childPid; // 1 before the fork; 0 in the child

// Closes the listening socket and the disk (if any), then exit(status).
[[noreturn]] void CleanupAndExit(int status);

// The termination-signal handler: in the parent (or before the fork) ends the
// process with status 0, at once or at the next TermWindow; in the child it
// does nothing.
void OnTermSignal(int sig);

// Installs OnTermSignal as a one-shot handler for SIGUSR1 when quiet (SIGINT
// then ignored), for SIGINT otherwise, and makes every wait of the console
// for an answer a window (Term_EnterWait and Term_LeaveWait around each
// read of standard input, which becomes unbuffered). Reports and exits with
// status 1 on failure.
void Term_Install(bool quiet);

// Opens and closes a window around one wait in a system call, for callers
// that cannot hold a TermWindow across it (the console's reads).
void Term_EnterWait();
void Term_LeaveWait();

// Ends the process with status 0 if a termination signal is pending.
void Term_CheckPending();

// While one lives, a termination signal ends the process at once. Open it
// only around waits in system calls, never around disk operations nor
// anything that allocates or frees memory: the handler closes the disk,
// which frees, and ends through exit(), which runs destructors, so it must
// never interrupt the main flow inside malloc, free or a destructor.
class TermWindow {
 public:
  TermWindow();
  ~TermWindow();
  TermWindow(const TermWindow&) = delete;
  TermWindow& operator=(const TermWindow&) = delete;
};
