// Termination signal handling and the exit path.
#include "mapper/term.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "disklib/disk.h"
#include "msg/console_input.h"
#include "platform/diag.h"
#include "platform/syscall.h"

DiskHandle* g_openDisk = nullptr;
int g_listenSocket = -1;
volatile pid_t g_childPid = 1;

namespace {

volatile sig_atomic_t g_termPending = 0;
volatile sig_atomic_t g_inWindow = 0;
// Set once the exit path has started, so a late signal does not clean up a
// second time.
volatile sig_atomic_t g_exiting = 0;

}  // namespace

void CleanupAndExit(int status) {
  g_exiting = 1;
  g_inWindow = 0;
  if (g_listenSocket != -1) {
    g_sys.close(g_listenSocket);
    g_listenSocket = -1;
  }
  // Only the process that opened the disk closes it and releases its
  // locks: never the export's child.
  if (g_openDisk != nullptr && g_childPid != 0) {
    DiskHandle* disk = g_openDisk;
    g_openDisk = nullptr;
    disk->close(disk);
  }
  // Files of a chain whose open the signal cut short are locked but in no
  // handle of ours yet.
  if (g_childPid != 0) Disk_ReleaseLocks();
  std::exit(status);
}

void OnTermSignal(int sig) {
  (void)sig;
  if (g_childPid == 0 || g_exiting) return;
  g_termPending = 1;
  // Inside a window the main flow is parked in a system call and holds
  // nothing that the exit path needs.
  if (g_inWindow) CleanupAndExit(0);
}

void Term_Install(bool quiet) {
  struct sigaction sa {};
  sa.sa_handler = OnTermSignal;
  sa.sa_flags = SA_RESETHAND;  // one-shot; system calls are not restarted
  if (sigemptyset(&sa.sa_mask) != 0) {
    Warning("Unable to set the empty signal set\n");
    CleanupAndExit(1);
  }
  if (g_sys.sigaction(quiet ? SIGUSR1 : SIGINT, &sa, nullptr) != 0) {
    Warning("Unable to set the signal handler\n");
    CleanupAndExit(1);
  }
  if (quiet) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (g_sys.sigaction(SIGINT, &ign, nullptr) != 0) {
      Warning("Unable to set the signal handler\n");
      CleanupAndExit(1);
    }
  }
  // A question's wait for its answer is a window like any other wait, so
  // the signal ends the process there too instead of reading as the end of
  // the input. Standard input is read unbuffered: a read in a window then
  // never allocates, and only the answer's own bytes are taken.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  ConsoleInput_SetWaitHooks({Term_EnterWait, Term_LeaveWait});
}

void Term_CheckPending() {
  if (g_termPending && g_childPid != 0 && !g_exiting) CleanupAndExit(0);
}

void Term_EnterWait() {
  g_inWindow = 1;
  Term_CheckPending();
}

void Term_LeaveWait() { g_inWindow = 0; }

TermWindow::TermWindow() { Term_EnterWait(); }

TermWindow::~TermWindow() { Term_LeaveWait(); }
