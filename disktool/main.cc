// pelnix-disk: whole-disk operations on COW disk files, one subcommand per
// operation (create, child, commit, shrink, copy, delete, info, map, check).
#include <cstdio>
#include <string>

#include "config/config.h"
#include "disktool/cli.h"
#include "disktool/commands.h"
#include "disktool/frontend.h"
#include "disktool/stop.h"
#include "pelnix_version.h"
#include "platform/stdfds.h"

int main(int argc, char** argv) {
  const int closedFd = Platform_OpenClosedStandardDescriptors();
  if (closedFd >= 0) {
    std::fprintf(stderr, "pelnix-disk: unable to open /dev/null for the closed standard descriptor %d\n", closedFd);
    return 1;
  }
  DiskToolOptions opts;
  std::string error;
  switch (DiskTool_Parse(argc, argv, &opts, &error)) {
    case DiskToolParse::kHelp:
      DiskTool_PrintHelp(stdout, opts.command);
      return 0;
    case DiskToolParse::kVersion:
      std::printf("pelnix-disk %s\n", PELNIX_VERSION);
      return 0;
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
  DiskTool_InstallFrontEnd(opts.yes, opts.quiet);
  // info and check take no lock and write nothing: a signal's default
  // action ends them cleanly.
  if (opts.command != "info" && opts.command != "check" && !DiskTool_InstallStop()) return 1;
  int status = DiskTool_Run(opts);
  // A command that a signal stopped has undone what it could already.
  if (status != 0 && DiskTool_StopSignal() != 0) DiskTool_Exit(128 + DiskTool_StopSignal());
  std::fflush(stdout);
  return status;
}
