// The real binary's command line: exact output and exit status of every
// refusal that needs no disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// Runs the built binary as a separate process with command lines that must end in status 1, and
// compares standard output and standard error whole, so one changed word fails a test. Bad options
// and operand counts are expected to give a reason plus the usage text on standard error. A disk
// that cannot be opened gives a single warning there, with the banner on standard output unless -q
// is given.
const std::string kBin = PELNIX_MAPPER_BIN;

// `prog` goes in three times, once per usage form, and must be spelled exactly as the program was
// started.
std::string UsageText(const std::string& prog) {
  return "\nVirtual hard disk converter\n\nUsage: " + prog +
         "\n\t-P <File>          : Print the partition table in File\n\t<Virtual hard disk>: Name of your virtual "
         "hard disk\n\nUsage: " +
         prog +
         "\n\t-p                 : Print the partition table on stdout\n\t<Virtual hard disk>: Name of your "
         "virtual hard disk\n\nUsage: " +
         prog +
         "\n\t[-r]               : Read-only export\n\t<Virtual hard disk>: Name of your virtual hard disk\n\t<"
         "Partition>        : Number of the disk partition you want to export\n\t<Nbd>              : Network "
         "block device to use (/dev/nb...)\n";
}

const std::string kBanner = testsupport::kMapperBanner;

struct UsageCase {
  std::vector<std::string> args;
  std::string firstLine;
};

TEST(CommandLine, RefusalsPrintTheReasonAndUsage) {
  // The count in each message covers only what is left after the options: "-r disk 1" leaves 2
  // operands, and in "-P out a b" the option takes "out", which also leaves 2.
  const UsageCase cases[] = {
      {{}, "I need 3 (not 0) mandatory arguments\n"},
      {{"disk"}, "I need 3 (not 1) mandatory arguments\n"},
      {{"-r", "disk", "1"}, "I need 3 (not 2) mandatory arguments\n"},
      {{"-p", "disk", "1"}, "I need 1 (not 2) mandatory arguments\n"},
      {{"-P", "out", "a", "b"}, "I need 1 (not 2) mandatory arguments\n"},
      {{"-p"}, "I need 1 (not 0) mandatory arguments\n"},
      {{"-P"}, "Invalid 'P' option or missing parameter\n"},
      {{"-x", "disk"}, "Invalid 'x' option or missing parameter\n"},
      // Parsing stops at the first bad option, before counting operands.
      {{"-p", "-z"}, "Invalid 'z' option or missing parameter\n"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    SCOPED_TRACE(c.firstLine);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // no banner before the operands are checked
    EXPECT_EQ(r.err, c.firstLine + UsageText(kBin));
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  TempDir dir;
  std::string link = dir.File("other-name");
  // A relative target would be resolved from the link's own directory, so kBin has to be an
  // absolute path here.
  ASSERT_EQ(symlink(kBin.c_str(), link.c_str()), 0);
  RunResult r = RunProgram({link});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "I need 3 (not 0) mandatory arguments\n" + UsageText(link));
}

TEST(CommandLine, DiskThatCannotBeOpened) {
  TempDir dir;
  testsupport::WriteFile(dir.File("plain"), std::string(4096, 'x'));
  testsupport::WriteFile(dir.File("short"), "COWD");
  // A plain blocking open for reading would wait for a writer, so the fifo cases finish only if
  // the binary refuses without waiting.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);  // nobody writes it
  struct {
    std::vector<std::string> args;
    std::string disk;
    std::string out;
  } cases[] = {
      {{"-p"}, dir.File("missing"), kBanner},
      {{"-p"}, dir.File("plain"), kBanner},
      {{"-P", dir.File("out")}, dir.File("short"), kBanner},
      {{"-q", "-p"}, dir.File("plain"), ""},
      {{}, dir.File("plain"), kBanner},
      {{"-r"}, dir.File("missing"), kBanner},
      {{"-p"}, dir.File("fifo"), kBanner},
      {{"-r"}, dir.File("fifo"), kBanner},
      {{"-p"}, dir.path(), kBanner},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(c.disk);
    // A size of 2 means program and disk only, so no options. That form and "-r" are exports,
    // which need a partition and a device too; without them the operand count would be refused
    // before the disk is tried.
    if (argv.size() == 2 || c.args == std::vector<std::string>{"-r"}) {
      argv.push_back("1");
      argv.push_back("/dev/nbd0");
    }
    RunResult r = RunProgram(argv);
    SCOPED_TRACE(c.disk);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    // Whatever the library said while failing stays unshown.
    EXPECT_EQ(r.err, "Warning: Unable to open the virtual hard disk " + c.disk + "\n");
  }
  // The -P file is only created after the disk was opened and read.
  EXPECT_NE(access(dir.File("out").c_str(), F_OK), 0);
}

}  // namespace
