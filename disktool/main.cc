// pelnix-disk: whole-disk operations on COW disk files, one subcommand per
// operation (create, child, commit, shrink, copy, delete, info, map, check).
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "disktool/cli.h"
#include "disktool/commands.h"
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

bool IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return g_sys.sigaction(SIGPIPE, &sa, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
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
      DiskTool_PrintHelp(stdout, opts.command);
      return OutputWritten() ? 0 : 1;
    case DiskToolParse::kVersion:
      std::printf("pelnix-disk %s\n", PELNIX_VERSION);
      return OutputWritten() ? 0 : 1;
    case DiskToolParse::kUsageError:
      std::fprintf(stderr, "pelnix-disk: %s\n", error.c_str());
      DiskTool_PrintShortUsage(stderr);
      return 2;
    case DiskToolParse::kRun:
      break;
  }
  // Loaded before anything is posted, so that configured texts replace
  // even the first message.
  Config_Load();
  // The disks this tool makes place their tables and grains on 4 KiB
  // boundaries (a 4 KiB write then touches one page of the file) unless the
  // configuration says otherwise: the query enters this default, which the
  // disk library's own query of the setting then finds.
  Config_GetBool(true, "cowdisk.alignedPlacement");
  DiskTool_InstallFrontEnd({.yes = opts.yes, .progress = opts.progress});
  // info and check take no lock and write nothing: a signal's default
  // action ends them cleanly.
  if (opts.command != "info" && opts.command != "check" && !DiskTool_InstallStop()) return 1;
  int status = DiskTool_Run(opts);
  // A command that a signal stopped has undone what it could already.
  if (status != 0 && DiskTool_StopSignal() != 0) DiskTool_Exit(128 + DiskTool_StopSignal());
  if (!OutputWritten() && status == 0) status = 1;
  return status;
}
