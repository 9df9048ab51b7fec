// The real binaries against things other than lock files standing at a
// lock file's name (a fifo, a link to an endless device, a directory, a
// link to a real lock file, a file far too long): each refuses the disk at
// once with the reason and status 1, and leaves no lock file of its own.
// Every run is capped: a fifo would block it for ever, holding the guard
// that every other user of the disk waits for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capped_child.h"
#include "tests/support/cow_builder.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CappedResult;
using testsupport::LockFileKind;
using testsupport::LockFiles;
using testsupport::TempDir;

// Runs `argv` with standard input at its end, capped; standard error is the
// report.
CappedResult RunTool(const std::vector<std::string>& argv, const std::string& outFile) {
  return testsupport::RunCapped(
      [&](int reportFd) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(reportFd, 2) < 0) _exit(126);
        testsupport::ExecOrExit(argv);
      },
      20);
}

TEST(LockFileKinds, ToolsRefuseTheDiskAtOnceAndLeaveNothing) {
  TempDir dir;
  testsupport::ScopedHome home(dir.path());
  const std::string disk = dir.File("d.cow");
  testsupport::CowBuilder::Root(20, 16, 63).WriteTo(disk);
  struct Mode {
    std::vector<std::string> argv;
    const char* lockedFor;
    const char* after;  // what stands after the error box
  };
  const std::vector<Mode> modes = {
      {{PELNIX_MAPPER_BIN, "-q", "-p", disk}, "reading", "Warning: Unable to open the virtual hard disk "},
      {{PELNIX_MAPPER_BIN, "-q", disk, "1", "/dev/nbd0"}, "writing", "Warning: Unable to open the virtual hard disk "},
      {{PELNIX_DISK_BIN, "map", disk}, "reading", ""},
  };
  for (const Mode& mode : modes) {
    for (const char* suffix : {".WRITELOCK", ".READLOCK", ".MULTILOCK"}) {
      for (const LockFileKind& kind : testsupport::LockFileKinds()) {
        const std::string name = disk + suffix;
        SCOPED_TRACE(mode.argv[0] + " " + mode.argv[mode.argv.size() > 3 ? 2 : 1] + ", " + suffix + " is a " +
                     kind.what);
        ASSERT_TRUE(kind.make(name, dir.File("target")));
        CappedResult r = RunTool(mode.argv, dir.File("out"));
        EXPECT_EQ(testsupport::CappedTrouble(r), "");
        EXPECT_EQ(r.status, 1);
        // pelnix-mapper's box; pelnix-disk's one line, which names the disk first.
        const std::string reason = "Lock file " + name + " " + kind.why;
        const std::string failed = "Failed to lock disk file " + disk + " for " + mode.lockedFor + ".";
        const std::string box = mode.argv[0] == PELNIX_DISK_BIN
                                    ? "pelnix-disk: " + disk + ": " + reason + " " + failed + "\n"
                                    : "Error:\n" + reason + "\n" + failed + "\n-----------\n\n";
        EXPECT_NE(r.reported.find(box), std::string::npos) << r.reported;
        if (mode.after[0] != '\0') {
          EXPECT_NE(r.reported.find(box + mode.after + disk + "\n"), std::string::npos) << r.reported;
        }
        EXPECT_EQ(LockFiles(disk), std::vector<std::string>{std::string("d.cow") + suffix});
        std::filesystem::remove_all(name);
        std::filesystem::remove(dir.File("target"));
      }
    }
  }
  // The description of a disk takes no lock, and reads none.
  const std::string fifo = disk + ".MULTILOCK";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  CappedResult info = RunTool({PELNIX_DISK_BIN, "info", disk}, dir.File("out"));
  EXPECT_EQ(testsupport::CappedTrouble(info), "");
  EXPECT_EQ(info.status, 0) << info.reported;
}

}  // namespace
