// pelnix-disk: whole-disk operations on COW disk files, one subcommand per
// operation (create, child, commit, shrink, copy, delete, info, map, check).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "disktool/cli.h"
#include "disktool/commands.h"
#include "disktool/config_check.h"
#include "disktool/frontend.h"
#include "disktool/stop.h"
#include "pelnix_version.h"
#include "platform/stdfds.h"
#include "platform/syscall.h"

namespace {

// The result written to standard output reached it whole; otherwise says
// why. A reader that went away answers EPIPE here rather than a signal.
bool OutputWritten() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  const int err = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "pelnix-disk: standard output: %s\n", std::strerror(err));
  return false;
}

// Gives a standard output the caller closed /dev/null opened for reading
// only: the descriptor is taken, so no file opened later lands on it, and a
// result written there still fails (EBADF) as on the closed descriptor
// rather than vanishing. Called before the other closed descriptors get
// theirs; false when it could not be done.
bool KeepClosedOutputClosed() {
  if (g_sys.fcntl(STDOUT_FILENO, F_GETFD, 0) != -1 || errno != EBADF) return true;
  const int fd = g_sys.open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  if (fd == STDOUT_FILENO) return g_sys.fcntl(fd, F_SETFD, 0) == 0;
  const bool ok = g_sys.dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
  g_sys.close(fd);
  return ok;
}

bool IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return g_sys.sigaction(SIGPIPE, &sa, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!KeepClosedOutputClosed()) {
    std::fprintf(stderr, "pelnix-disk: unable to open /dev/null for the closed standard output\n");
    return 1;
  }
  const int closedFd = Platform_OpenClosedStandardDescriptors();
  if (closedFd >= 0) {
    std::fprintf(stderr, "pelnix-disk: unable to open /dev/null for the closed standard descriptor %d\n", closedFd);
    return 1;
  }
  if (!IgnoreBrokenPipe()) {
    std::fprintf(stderr, "pelnix-disk: unable to set the signal handler: %s\n", std::strerror(errno));
    return 1;
  }
  DiskToolOptions opts;
  std::string error;
  switch (DiskTool_Parse(argc, argv, &opts, &error)) {
    case DiskToolParse::kHelp:
      // Buffered whole, so that a failed write is seen, with its reason,
      // where the output is flushed.
      static char helpBuffer[1 << 16];
      std::setvbuf(stdout, helpBuffer, _IOFBF, sizeof helpBuffer);
      DiskTool_PrintHelp(stdout, opts.command);
      return OutputWritten() ? 0 : 1;
    case DiskToolParse::kVersion:
      std::printf("pelnix-disk %s\n", PELNIX_VERSION);
      return OutputWritten() ? 0 : 1;
    case DiskToolParse::kUsageError:
      std::fprintf(stderr, "pelnix-disk: %s\n", error.c_str());
      DiskTool_PrintShortUsage(stderr, opts.command);
      return 2;
    case DiskToolParse::kRun:
      break;
  }
  // The front end first, so that what loading the configuration says is
  // one line about its file; loaded before the command posts anything, so
  // that configured texts replace even its first message.
  DiskTool_InstallFrontEnd({.yes = opts.yes, .progress = opts.progress});
  Config_Load();
  DiskTool_CheckConfig();
  // The disks this tool makes place their tables and grains on 4 KiB
  // boundaries (a 4 KiB write then touches one page of the file) unless the
  // configuration says otherwise: the query enters this default, which the
  // disk library's own query of the setting then finds.
  Config_GetBool(true, "cowdisk.alignedPlacement");
  // info and check take no lock and write nothing: a signal's default
  // action ends them cleanly.
  if (opts.command != "info" && opts.command != "check" && !DiskTool_InstallStop()) return 1;
  int status = DiskTool_Run(opts);
  // A command that a signal stopped has undone what it could already.
  if (status != 0 && DiskTool_StopSignal() != 0) DiskTool_Exit(128 + DiskTool_StopSignal());
  if (!OutputWritten() && status == 0) status = 1;
  return status;
}
