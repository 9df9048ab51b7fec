// Termination signals and the early exit path of pelnix-disk.
#include "disktool/stop.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "msg/console_input.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

// Process-wide because the signal handler reaches them.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_inWait = 0;
volatile sig_atomic_t g_exiting = 0;
char g_note[4096] = "";

void WriteAll(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = g_sys.write(2, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// A signal inside a wait ends the process at once: the main flow is parked
// in a read of standard input and holds nothing the exit path needs.
void EndInWait() {
  WriteAll("\npelnix-disk: stopped by a termination signal\n");
  DiskTool_Exit(128 + g_signal);
}

void OnSignal(int sig) {
  if (g_exiting) return;
  if (g_signal == 0) g_signal = sig;
  Disk_RequestStop();
  if (g_inWait) EndInWait();
}

void EnterWait() {
  g_inWait = 1;
  if (g_signal != 0 && !g_exiting) EndInWait();
}

void LeaveWait() { g_inWait = 0; }

void OnAbort(const char* file, const char* operation, int err) {
  Msg_Post(MSG_ERROR, "msg.disktool.aborted", "Cannot go on: the %s of %s failed (%s).\n", operation, file,
           Msg_ErrNumString(err));
  DiskTool_Exit(1);
}

}  // namespace

bool DiskTool_InstallStop() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (g_sys.sigaction(sig, &sa, nullptr) != 0) {
      std::fprintf(stderr, "pelnix-disk: unable to set the signal handler: %s\n", Msg_ErrString());
      return false;
    }
  }
  // Answers are read unbuffered, so a read in a wait never allocates.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  ConsoleInput_SetWaitHooks({EnterWait, LeaveWait});
  Disk_SetAbortHandler(OnAbort);
  return true;
}

int DiskTool_StopSignal() { return g_signal; }

void DiskTool_SetEarlyEndNote(const char* note) { std::snprintf(g_note, sizeof g_note, "%s", note); }

void DiskTool_Exit(int status) {
  g_exiting = 1;
  g_inWait = 0;
  COWDisk_RemoveUnfinished();
  Disk_ReleaseLocks();
  WriteAll(g_note);
  std::fflush(stdout);
  std::exit(status);
}
