// pelnix-disk end to end: every subcommand run as a program, its exit
// status, its standard output (JSON parsed by python3) and standard error,
// answers at the end of input and under -y, usage errors and refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "pelnix_version.h"
#include "tests/disklib/cow_ops_test_util.h"
#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/msg_recorder.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::Disk;
using testsupport::FileSize;
using testsupport::Json;
using testsupport::PatternSectors;
using testsupport::ReadFile;
using testsupport::RunResult;

// Bytes in a sector. The disk builders take positions in sectors but contents as byte strings, so
// a run of zero sectors has to be sized as a count times this.
constexpr uint32_t kSector = 512;

class DiskToolTest : public testsupport::DiskToolFixture {};

TEST_F(DiskToolTest, HelpAndVersion) {
  RunResult r = Disk({"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind with a start position of 0 can match only at index 0, so comparing the result with 0 is
  // a prefix test that does not scan the rest of the output. The same form is used for prefixes
  // throughout these tests.
  EXPECT_EQ(r.out.rfind("Usage: pelnix-disk SUBCOMMAND [OPTIONS] ARGUMENTS\n", 0), 0u) << r.out;
  for (const char* sub : {"create", "child", "commit", "shrink", "copy", "delete", "info", "map", "check"}) {
    // The two leading spaces tie the match to a usage line, and the space after the name stops it
    // from matching the start of a longer word.
    EXPECT_NE(r.out.find(std::string("  pelnix-disk ") + sub + " "), std::string::npos) << sub;
    RunResult one = Disk({sub, "--help"});
    EXPECT_EQ(one.status, 0) << sub;
    EXPECT_EQ(one.out.rfind(std::string("Usage:\n  pelnix-disk ") + sub, 0), 0u) << one.out;
    EXPECT_EQ(one.err, "");
  }
  r = Disk({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("pelnix-disk ") + PELNIX_VERSION + "\n");
}

TEST_F(DiskToolTest, UsageErrorsExitTwoAndChangeNothing) {
  const std::string f = File("f.cow");
  // The disk f is not created at any point here. A command that got as far as opening it would
  // fail with status 1, as the refusal tests show, so status 2 proves that the arguments are
  // judged before a file is touched. 99999999999999999999 is there because it does not fit in 64
  // bits, whose largest value is 18446744073709551615.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frob", f},
      {"-y", "shrink", f},
      {"create", f},
      {"create", f, "12X"},
      {"create", f, "1Q"},
      {"create", f, "99999999999999999999"},
      {"create", f, "1G", "extra"},
      {"create", "--geometry", "1,2", f},
      {"create", "--geometry", "1,0,3", f},
      {"create", "--reserve"},
      {"create", "--reserve", "lots", f, "1G"},
      {"info", "--reserve", "1K", f},
      {"map", "--geometry", "1,1,1", f},
      {"commit"},
      {"commit", "--json", f},
      {"copy", f},
      {"info", "--bogus", f},
      {"delete", "-x", f},
      {"convert", "-f", "qcow2", f, f + ".img"},
      {"convert", "-O", "vmdk", f, f + ".img"},
      {"convert", f},
      {"partitions", "-u", f},
      {"commit", "-U", f},
      {"serve", "-U", f},
      {"info", "-b", f, f},
      {"rebase", f},
      {"rebase", "-u", f},
      {"rebase", "-b"},
      {"attach", "-r", "--snapshot", f, "/dev/nbd0"},
      {"attach", f},
      {"detach", "--fork", "/dev/nbd0"},
      {"attach", "--ublk"},
      {"attach", "--ublk", f, "/dev/nbd0"},
      {"attach", "--queues", "2", f, "/dev/nbd0"},
      {"attach", "--ublk", "--queues", "0", f},
      {"attach", "--ublk", "--queues", "65", f},
      {"attach", "--ublk", "--queues", "two", f},
      {"attach", "--ublk", "--queues"},
      {"attach", "--ublk", "-r", "--snapshot", f},
      {"detach", "--ublk", "/dev/ublkb0"},
      {"info", "--ublk", f},
      {"serve", "--ublk", f},
      {"serve", "--queues", "2", f},
      {"copy", "-r", f, f + ".2"},
  };
  for (const auto& args : cases) {
    // The joined arguments go into the trace, since all cases share the same assertions and a
    // failure would otherwise not say which command line caused it. The empty case gives an empty
    // trace.
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = Disk(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("pelnix-disk: ", 0), 0u) << r.err;
    // The program's help, or the subcommand's where one was named.
    const std::string help = args.empty() || args[0] == "frob" || args[0] == "-y" ? "" : args[0] + " ";
    // For {"create", f} the hint must read "Try 'pelnix-disk create --help'". For no arguments, an
    // unknown word or an option placed before the subcommand it must read "Try 'pelnix-disk
    // --help'", because no subcommand has been recognised by then.
    EXPECT_NE(r.err.find("Try 'pelnix-disk " + help + "--help' for more information.\n"), std::string::npos)
        << r.err;
    // FileSize gives -1 for a file that does not exist. A create that failed on its arguments only
    // after making the file would be caught here, and would also disturb the cases after it, which
    // share the same name.
    EXPECT_EQ(FileSize(f), -1);
  }
}

// A usage error says what is wrong in one line, then the usage lines of the
// subcommand (of the program when none was named) and where to find more.
TEST_F(DiskToolTest, UsageErrorsSayWhatIsWrongAndShowTheUsage) {
  // The expected usage blocks end with the "Try" line, so that one string added to a message forms
  // the complete remainder of standard error.
  const std::string createUsage =
      "Usage: pelnix-disk create [--compat] [--reserve SIZE] FILE SIZE\n"
      "       pelnix-disk create --geometry C,H,S [--compat] [--reserve SIZE] FILE\n"
      "Try 'pelnix-disk create --help' for more information.\n";
  const std::string infoUsage =
      "Usage: pelnix-disk info [--json | --output=json|human] [--backing-chain] [-U] FILE\nTry 'pelnix-disk info --help' for more information.\n";
  const std::string attachUsage =
      "Usage: pelnix-disk attach [-r | --snapshot] [--fork] [-q] DISK /dev/nbdX\n"
      "       pelnix-disk attach --ublk [--queues N] [-r | --snapshot] [--fork] [-q] DISK\n"
      "Try 'pelnix-disk attach --help' for more information.\n";
  const std::string programUsage =
      "Usage: pelnix-disk SUBCOMMAND [OPTIONS] ARGUMENTS\nTry 'pelnix-disk --help' for more information.\n";
  // These messages are compared whole, so a change of wording, of the order of names in a
  // suggestion or of a usage line has to be made here as well. The trace below reads args[0]
  // without a check, so a case needs at least one argument; the empty command line belongs in the
  // table of the test above.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"create", "x.cow"}, "create: SIZE is missing\n" + createUsage},
      {{"create"}, "create: FILE and SIZE are missing\n" + createUsage},
      {{"create", "--geometry", "1,1,1"}, "create: FILE is missing\n" + createUsage},
      {{"create", "--geometry", "1,1,1", "x.cow", "1G"},
       "create: too many arguments from \"1G\" on; it takes FILE\n" + createUsage},
      {{"create", "x.cow", "1G", "y"}, "create: too many arguments from \"y\" on; it takes FILE and SIZE\n" + createUsage},
      {{"create", "--bogus", "x.cow", "1G"}, "create: unknown option: --bogus\n" + createUsage},
      {{"create", "-Z", "x.cow", "1G"}, "create: unknown option: -Z\n" + createUsage},
      {{"create", "--reserve"}, "create: option needs a value: --reserve\n" + createUsage},
      {{"info", "--reserve", "1K", "x.cow"}, "info: takes no --reserve (create and child take it)\n" + infoUsage},
      {{"info", "-y", "x.cow"}, "info: takes no --yes (create, child, shrink, copy and convert take it)\n" + infoUsage},
      {{"info", "-f", "raw", "x.cow"}, "info: takes no -f (convert and serve take it)\n" + infoUsage},
      {{"info"}, "info: FILE is missing\n" + infoUsage},
      {{"attach", "x.cow"}, "attach: /dev/nbdX is missing\n" + attachUsage},
      {{"attach", "--ublk", "x.cow", "/dev/nbd0"},
       "attach: too many arguments from \"/dev/nbd0\" on; it takes DISK\n" + attachUsage},
      {{"infoo", "x.cow"}, "unknown subcommand: infoo (did you mean info?)\n" + programUsage},
      {{"inf", "x.cow"}, "unknown subcommand: inf (did you mean info?)\n" + programUsage},
      {{"comit", "x.cow"}, "unknown subcommand: comit (did you mean commit?)\n" + programUsage},
      {{"co", "x.cow"}, "unknown subcommand: co (did you mean commit, copy, convert or compare?)\n" + programUsage},
      {{"frobnicate", "x.cow"}, "unknown subcommand: frobnicate\n" + programUsage},
      {{"help", "infoo"}, "unknown subcommand: infoo (did you mean info?)\n" + programUsage},
      {{"help", "info", "map"}, "help takes one subcommand, not: map\n" + programUsage},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    RunResult r = Disk(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pelnix-disk: " + err);
  }
}

// A subcommand's help shows its usage, what it does and the options it
// takes, and no other; "help SUBCOMMAND" shows the same.
TEST_F(DiskToolTest, SubcommandHelpShowsOnlyItsOwnOptions) {
  // The strings in shown must occur somewhere in the help and those in hidden must not. Both are
  // plain substring searches, so a hidden word such as "SIZE" for detach also rules out that word
  // in the descriptive text, not just as an option's value.
  struct Case {
    const char* sub;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"info", {"  -h, --help ", "      --json[=yes|no] "}, {"--yes", "--quiet", "--reserve", "--socket", "2047M"}},
      {"detach", {"  -h, --help "}, {"--yes", "--json", "--progress", "SIZE"}},
      {"create",
       {"      --reserve SIZE  preallocate", "      --geometry C,H,S  make the disk of exactly", "  -y, --yes ",
        "A SIZE of 0 is refused", "516096"},
       {"--json", "--socket", "--progress"}},
      {"convert", {"  -f raw|cow ", "  -O raw|cow ", "  -p, --progress "}, {"--json", "--reserve"}},
      {"serve", {"SIGHUP", "      --port N ", "      --tls-psk FILE "}, {"--ublk", "--json", "--yes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    RunResult r = Disk({c.sub, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(std::string("Usage:\n  pelnix-disk ") + c.sub + " ", 0), 0u) << r.out;
    // Spaces around the option names in the shown strings pin the layout: "  -h, --help " needs
    // the indent and a gap before the description.
    for (const std::string& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    for (const std::string& s : c.hidden) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    // Both spellings of the request must give identical text, which also covers the parts of the
    // help that the tables do not mention.
    EXPECT_EQ(Disk({"help", c.sub}).out, r.out);
  }
  // The program's help keeps the overview: every subcommand and option.
  RunResult all = Disk({"help"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, Disk({"--help"}).out);
  // "2047M" is hidden from the help of info above but required here, so moving that text between
  // the program's help and a subcommand's affects both checks.
  for (const char* s : {"  pelnix-disk partitions ", "      --socket PATH ", "  -O raw|cow ", "2047M"}) {
    EXPECT_NE(all.out.find(s), std::string::npos) << s;
  }
}

TEST_F(DiskToolTest, CreateSizesGeometriesAndReservations) {
  // For each accepted command line: the size of the new file on the host, the size the guest sees,
  // and cylinders, heads and sectors as one string.
  struct Case {
    std::vector<std::string> args;
    off_t bytes;
    uint64_t virtualSize;
    std::string geometry;
  };
  const std::string f = File("d.cow");
  // A plain size is rounded up to whole cylinders of 16 * 63 = 1008 sectors, 516096 bytes. 1G is
  // 1073741824 bytes, about 2080.5 cylinders, hence 2081. Without a reservation the file sizes fit
  // four sectors plus one for each started 2097152 virtual sectors: exactly 1 GiB by geometry
  // gives 5 * 512 = 2560, 2081 cylinders give 6 * 512 = 3072, and 4293916896 sectors give (4 +
  // 2048) * 512.
  const std::vector<Case> cases = {
      {{"create", f, "1G"}, 3072, 2081ull * 1008 * 512, "2081 16 63"},
      {{"create", f, "1g"}, 3072, 2081ull * 1008 * 512, "2081 16 63"},
      {{"create", f, "1"}, 2560, 1008 * 512, "1 16 63"},
      {{"create", f, "516096"}, 2560, 516096, "1 16 63"},
      {{"create", f, "516097"}, 2560, 2 * 516096, "2 16 63"},
      {{"create", "--geometry", "2048,16,64", f}, 2560, 1ull << 30, "2048 16 64"},
      {{"create", "--reserve", "1K", f, "1G"}, 3584, 2081ull * 1008 * 512, "2081 16 63"},
      {{"create", f, "--reserve", "1025", "1G"}, 4608, 2081ull * 1008 * 512, "2081 16 63"},
      {{"create", "--geometry", "4193025,1,1", f}, 3072, 4193025ull * 512, "4193025 1 1"},
      {{"create", "--compat", "--geometry", "4193025,1,1", f}, 3072, 4193025ull * 512, "4193025 1 1"},
      {{"create", "--compat", f, "2047M"}, 3072, 4159ull * 1008 * 512, "4159 16 63"},
      {{"create", "--geometry", "4293916896,1,1", f}, 2052 * 512, 4293916896ull * 512, "4293916896 1 1"},
      {{"create", f, "2096639M"}, 2052 * 512, 4259838ull * 1008 * 512, "4259838 16 63"},
  };
  for (const Case& c : cases) {
    // Reads args[1] and args[2] unchecked, so a new case needs at least three arguments.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = Disk(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FileSize(f), c.bytes);
    RunResult info = Disk({"info", "--json", f});
    ASSERT_EQ(info.status, 0) << info.err;
    // Json evaluates a Python expression in which d is the parsed output and gives back what
    // Python prints. Expected values are therefore in Python's spelling: True instead of true,
    // tuples in parentheses, and single quotes around strings inside a tuple or list.
    EXPECT_EQ(Json(info.out, "d['virtual-size']"), std::to_string(c.virtualSize));
    EXPECT_EQ(Json(info.out, "' '.join(str(d['geometry'][k]) for k in ('cylinders','heads','sectors'))"), c.geometry);
    EXPECT_EQ(Json(info.out, "(d['format'], d['grain-size'], d['root'], d['filename'], d['backing-chain'])"),
              "('cow', 16384, True, '" + f + "', [])");
    // Older readers take up to 4193025 sectors; info says when it is more.
    const bool compat = c.virtualSize <= 4193025ull * 512;
    // The limit itself still counts as compatible: 4193025 sectors give True, while the 4293916896
    // sector disk gives False. The expectation follows from the virtual size, not from whether
    // --compat was passed.
    EXPECT_EQ(Json(info.out, "d['compat']"), compat ? "True" : "False");
    RunResult text = Disk({"info", f});
    ASSERT_EQ(text.status, 0) << text.err;
    // Comparing "the line was found" with !compat checks both directions at once: the note must be
    // there for a disk over the limit and absent for one within it.
    EXPECT_EQ(text.out.find("compat: no, larger than older readers take (4193025 sectors, 2146828800 bytes)\n") !=
                  std::string::npos,
              !compat)
        << text.out;
    // The cases share one file name. Left in place, the file would make the next create ask about
    // overwriting, get no answer and exit with 1.
    ASSERT_EQ(::unlink(f.c_str()), 0);
  }
  // One sector above the largest, with and without --compat.
  const std::pair<std::vector<std::string>, std::string> tooLarge[] = {
      {{"create", "--compat", "--geometry", "4193026,1,1", f}, "4193026"},
      {{"create", "--geometry", "4293916897,1,1", f}, "4293916897"},
  };
  // The largest accepted sizes, 4193025 sectors with --compat and 4293916896 without, are in the
  // table above, so the two tests together fix both limits to the sector. Being too large is a
  // refusal with status 1, not a usage error with status 2.
  for (const auto& [args, sectors] : tooLarge) {
    RunResult big = Disk(args);
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("Could not create disk with " + sectors + " sectors. Too large"), std::string::npos)
        << big.err;
    EXPECT_EQ(FileSize(f), -1);
  }
}

// No disk is smaller than one cylinder: 0 bytes is refused, a size below
// one cylinder makes one and says so, one of a cylinder or more says nothing.
TEST_F(DiskToolTest, CreateBelowOneCylinderIsRefusedOrSaid) {
  const std::string f = File("small.cow");
  // err holds only what follows the file name in the message; the start is added at the
  // comparison. An empty err means that nothing at all may be printed.
  struct Case {
    const char* size;
    int status;
    std::string err;
  } cases[] = {
      {"0", 1, ": a disk of 0 bytes is refused; the smallest disk is one cylinder, 516096 bytes\n"},
      {"0K", 1, ": a disk of 0 bytes is refused; the smallest disk is one cylinder, 516096 bytes\n"},
      {"1", 0, ": 1 is less than the smallest disk: made of one cylinder, 516096 bytes\n"},
      {"512", 0, ": 512 is less than the smallest disk: made of one cylinder, 516096 bytes\n"},
      {"516095", 0, ": 516095 is less than the smallest disk: made of one cylinder, 516096 bytes\n"},
      {"516096", 0, ""},
  };
  // The edges are 0, which is refused also when written with a suffix as 0K, 516095, which is one
  // byte short and rounded up with a notice, and 516096, which is exact and silent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    RunResult r = Disk({"create", f, c.size});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "pelnix-disk: " + f + c.err);
    // A refused size must leave no file, so there is nothing to inspect or unlink, and the next
    // case starts with the name free.
    if (c.status != 0) {
      EXPECT_EQ(FileSize(f), -1);
      continue;
    }
    RunResult info = Disk({"info", "--json", f});
    EXPECT_EQ(Json(info.out, "d['virtual-size']"), "516096");
    ASSERT_EQ(::unlink(f.c_str()), 0);
  }
}

// child names the file whose problem stops it: the parent when the parent
// does not open, the new child otherwise.
TEST_F(DiskToolTest, ChildNamesTheFileAtFault) {
  // Three ways to fail: a parent that is not a disk, a parent that does not exist, and a good
  // parent with a target that is already there. kid is the target of the first two only, and must
  // not be left behind by them.
  const std::string raw = File("raw.img"), kid = File("kid.cow"), root = File("root.cow");
  testsupport::WriteFile(raw, std::string(4096, 'r'));
  ASSERT_EQ(Disk({"create", root, "1M"}).status, 0);
  testsupport::WriteFile(File("taken.cow"), "keep me");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"child", raw, kid}, "pelnix-disk: " + raw + ": \"" + raw + "\" is not a recognized disk type.\n"},
      {{"child", File("none.cow"), kid},
       "pelnix-disk: " + File("none.cow") + ": Failed to open disk " + File("none.cow") +
           ": No such file or directory\n"},
      {{"child", root, File("taken.cow")},
       "pelnix-disk: " + File("taken.cow") + ": " + File("taken.cow") + " exists, overwrite it?\npelnix-disk: " +
           File("taken.cow") + ": answering \"No\": standard input is not a terminal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = Disk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(FileSize(kid), -1);
  }
  // The third case runs without -y, so the overwrite question is answered "No" and the file that
  // was in the way must keep its contents.
  EXPECT_EQ(ReadFile(File("taken.cow")), "keep me");
}

TEST_F(DiskToolTest, OverwriteIsDeclinedAtEndOfInputAndTakenUnderYes) {
  const std::string f = File("x.cow");
  testsupport::WriteFile(f, "keep me");
  RunResult r = Disk({"create", f, "1M"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelnix-disk: " + f + ": " + f + " exists, overwrite it?\npelnix-disk: " + f +
                       ": answering \"No\": standard input is not a terminal\n");
  EXPECT_EQ(ReadFile(f), "keep me");
  // Input waiting for the tool does not count as consent: create still fails and the file is kept.
  // Only -y gets it replaced.
  r = Disk({"create", f, "1M"}, "1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(f), "keep me");
  r = Disk({"create", "-y", f, "1M"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The seven bytes of "keep me" have become an empty disk. 1M rounds up to three cylinders, 3024
  // sectors, for which the file takes the smallest size in the creation table, 2560 bytes.
  EXPECT_EQ(FileSize(f), 2560);
}

// Adds a root disk and a child on top of it, written by CowBuilder and not by the tool, so that
// the subcommands are tested on images they did not make themselves.
class DiskToolChainTest : public DiskToolTest {
 protected:
  void SetUp() override {
    root_ = File("root.cow");
    child_ = File("child.cow");
    // 20 * 16 * 64 = 20480 sectors, 10 MiB, in grains of 32 sectors. The root stores two grains of
    // pattern at sectors 0 to 63 and one grain of zeros at 4096. The zeros are stored on purpose:
    // they are what shrink gives back and what copy leaves out, while map still lists them as
    // data.
    CowBuilder::Root(20, 16, 64)
        .Store(0, PatternSectors(1, 0, 64))
        .Store(4096, std::string(32 * kSector, '\0'))
        .SetGeneration(77)
        .WriteTo(root_);
    // The child names the root's size in sectors and its generation, 77; keep both equal to the
    // values above when changing either disk. It stores sectors 32 to 95, so its first grain
    // covers the root's second one and its other grain lies where the root has none. Several tests
    // depend on this overlap.
    CowBuilder::Child(root_, 20480, 77).Store(32, PatternSectors(2, 32, 64)).WriteTo(child_);
  }
  std::string root_, child_;
};

TEST_F(DiskToolChainTest, InfoDescribesTheChainAsJsonAndText) {
  RunResult r = Disk({"info", "--json", child_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Json(r.out, "(d['filename'], d['root'], d['backing-filename'], d['parent-generation'])"),
            "('" + child_ + "', False, '" + root_ + "', 77)");
  // The plain backing name is the path the child was built with, while the full one is resolved,
  // and the two can differ if the test directory is reached through a symbolic link. realpath
  // allocates the result, so it is freed after the comparison.
  char* real = realpath(root_.c_str(), nullptr);
  EXPECT_EQ(Json(r.out, "d['full-backing-filename']"), real);
  std::free(real);
  // Entries of the chain are flat: an ancestor does not carry a backing-chain of its own, which
  // the last False checks.
  EXPECT_EQ(Json(r.out, "[(p['filename'], p['root'], p['generation'], 'backing-chain' in p) for p in d['backing-chain']]"),
            "[('" + root_ + "', True, 77, False)]");
  EXPECT_EQ(Json(r.out, "(d['virtual-size'], d['grain-size'], d['actual-size'] > 0)"), "(10485760, 16384, True)");
  r = Disk({"info", child_});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("image: " + child_ + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("backing file: " + root_ + " (actual path: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("virtual size: 10 MiB (10485760 bytes)\n"), std::string::npos) << r.out;
}

TEST_F(DiskToolChainTest, MapListsRunsByDepth) {
  RunResult r = Disk({"map", "--json", child_});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only runs with data are compared. Depth counts from the named disk, 0 for the child and 1 for
  // its parent. Bytes 16384 to 32767 are stored in both disks and must be credited to the child,
  // which makes its run 32768 long. The run at 2097152 is the root's zero grain, 4096 * 512.
  EXPECT_EQ(Json(r.out, "[(m['start'], m['length'], m['depth'], m['file']) for m in d if m['data']]"),
            "[(0, 16384, 1, '" + root_ + "'), (16384, 32768, 0, '" + child_ + "'), (2097152, 16384, 1, '" + root_ +
                "')]");
  r = Disk({"map", child_});
  ASSERT_EQ(r.status, 0);
  // The child's run again in hex: start 16384 is 0x4000 and length 32768 is 0x8000. The place it
  // maps to is left open after "0x".
  EXPECT_NE(r.out.find("0x4000          0x8000          0x"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("Offset          Length          Mapped to       File\n", 0), 0u) << r.out;
}

// File names are bytes: one that is not UTF-8 still gives JSON that
// parses, with the name's exact bytes beside it in hex.
TEST_F(DiskToolTest, JsonOfNamesThatAreNotUtf8) {
  // The bytes ff and fe cannot occur in UTF-8, and e9 80 is a three-byte sequence cut short, so
  // both kinds of bad name are covered. The dot after each escape also matters: a hex digit there
  // would be read as part of the escape.
  const std::string root = File("r\xff\xfe.cow"), child = File("c\xe9\x80.cow");
  CowBuilder::Root(20, 16, 64).Store(0, PatternSectors(1, 0, 32)).SetGeneration(5).WriteTo(root);
  CowBuilder::Child(root, 20480, 5).Store(32, PatternSectors(2, 32, 32)).WriteTo(child);
  char* real = realpath(root.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string realRoot = real;
  std::free(real);
  // Gives the hex form in single quotes, because the expected text imitates how Python prints
  // strings inside a tuple.
  auto hex = [](const std::string& bytes) {
    std::string out;
    char two[3];
    // The loop variable must be unsigned. Where plain char is signed, the byte e9 would widen to
    // ffffffe9 and the three-byte buffer would keep only "ff".
    for (unsigned char c : bytes) {
      std::snprintf(two, sizeof two, "%02x", c);
      out += two;
    }
    return "'" + out + "'";
  };
  RunResult r = Disk({"info", "--json", child});
  ASSERT_EQ(r.status, 0) << r.err;
  // In the readable name the two bad bytes each turn into U+FFFD, so it can no longer identify the
  // file; the hex fields have to carry the exact bytes, for the disk, its parent and the entries
  // of the chain.
  EXPECT_EQ(Json(r.out, "(d['filename-hex'], d['backing-filename-hex'], d['full-backing-filename-hex'], "
                        "d['backing-chain'][0]['filename-hex'], d['filename'].endswith('c\\ufffd\\ufffd.cow'))"),
            "(" + hex(child) + ", " + hex(root) + ", " + hex(realRoot) + ", " + hex(root) + ", True)");
  r = Disk({"map", "--json", child});
  ASSERT_EQ(r.status, 0) << r.err;
  // The root stores grain 0 and the child grain 1, so the runs come in the order parent, child,
  // each with the bytes of its own file name.
  EXPECT_EQ(Json(r.out, "[(m['depth'], m['file-hex']) for m in d if m['data']]"),
            "[(1, " + hex(root) + "), (0, " + hex(child) + ")]");
  r = Disk({"check", "--json", child});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json(r.out, "(d['filename-hex'], d['clean'])"), "(" + hex(child) + ", True)");
  // A name that is UTF-8 has no twin.
  const std::string utf8 = File("r\xc3\xa9.cow");
  CowBuilder::Root(20, 16, 64).WriteTo(utf8);
  r = Disk({"check", "--json", utf8});
  ASSERT_EQ(r.status, 0) << r.err;
  // The test is for the key being absent, not empty, so a reader can use its presence to tell that
  // the readable name is not exact.
  EXPECT_EQ(Json(r.out, "('filename-hex' in d, d['filename'].endswith('r\\u00e9.cow'))"), "(False, True)");
}

TEST_F(DiskToolChainTest, CommitShowsProgressOnStandardErrorUnlessQuiet) {
  const std::string childBytes = ReadFile(child_);
  // Forced onto a pipe: one line each, the first and the last among them.
  RunResult r = Disk({"commit", "-p", child_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Redrawing one line with carriage returns would be useless on a pipe, so -p must end its
  // progress lines with newlines here.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Committing changes to " + root_ + " (0%)"), 0u) << r.err;
  const std::string last = "Finished committing changes to " + root_ + " (100%)";
  EXPECT_NE(r.err.find("\n" + last + "\n"), std::string::npos) << r.err;
  // A commit leaves a mark in the child, which is taken out before comparing. Everything else must
  // still be what it was, so the data is copied into the parent and not moved.
  EXPECT_EQ(cowops::WithoutCommitMark(ReadFile(child_)), childBytes);
  r = Disk({"map", "--json", root_});
  // Start and length of the root's stored runs. Its sectors 0 to 63 and the child's 32 to 95 join
  // into one run of 96 * 512 = 49152 bytes; the zero grain at 2097152 is not touched by a commit.
  EXPECT_EQ(Json(r.out, testsupport::kMapStoredRuns), "[(0, 49152), (2097152, 16384)]");
  // The child is done with: a second commit says so and changes nothing.
  const std::string rootBytes = ReadFile(root_);
  // The notice is expected in spite of -q, which silences progress but not the news that there was
  // nothing to do.
  r = Disk({"commit", "-q", child_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pelnix-disk: " + child_ + ": already committed into " + root_ + "; nothing to do\n");
  EXPECT_EQ(ReadFile(root_), rootBytes);
}

TEST_F(DiskToolChainTest, InterruptedCommitIsFinishedAndSaysSo) {
  // Cut the commit off at its third write in a process of this test.
  ASSERT_EQ(cowops::CommitCutAtWrite(child_, 3), cowwrite::kCrashedStatus);
  RunResult r = Disk({"commit", "-q", child_});
  EXPECT_EQ(r.status, 0) << r.err;
  // The cut-off process died holding its locks: they are reported as stale
  // and removed first.
  const std::string finished = "pelnix-disk: " + child_ + ": finished the commit that was cut off before\n";
  // Guards the subtraction below: with a shorter standard error the unsigned difference would wrap
  // and substr would throw instead of reporting a failed check.
  ASSERT_GE(r.err.size(), finished.size()) << r.err;
  // Only the end is compared, since the warnings about stale locks come before it.
  EXPECT_EQ(r.err.substr(r.err.size() - finished.size()), finished) << r.err;
  EXPECT_NE(r.err.find("pelnix-disk: " + child_ + ": warning: It appears that a previous instance of Pelnix has "
                       "exited abnormally without removing lock file " + root_ + ".WRITELOCK."),
            std::string::npos)
      << r.err;
  r = Disk({"map", "--json", root_});
  // The same runs as after a commit that was not interrupted, so nothing was lost or added by
  // finishing it in a second process.
  EXPECT_EQ(Json(r.out, testsupport::kMapStoredRuns), "[(0, 49152), (2097152, 16384)]");
}

TEST_F(DiskToolChainTest, CopyFlattensTheChain) {
  const std::string copy = File("copy.cow");
  RunResult r = Disk({"copy", "-q", child_, copy});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Disk({"map", "--json", copy});
  // One run at depth 0: the data of both disks now lies in a single file. The root's stored zeros
  // at 2097152 are gone, as the copy does not keep a grain for them.
  EXPECT_EQ(Json(r.out, "[(m['start'], m['length'], m['depth']) for m in d if m['data']]"), "[(0, 49152, 0)]");
  r = Disk({"info", "--json", copy});
  // The result is a root disk without a parent and keeps the 20 cylinders of the source, not a
  // geometry computed afresh from the size.
  EXPECT_EQ(Json(r.out, "(d['root'], d['geometry']['cylinders'])"), "(True, 20)");
  // An existing target: declined at the end of input.
  r = Disk({"copy", child_, copy});
  EXPECT_EQ(r.status, 1);
}

TEST_F(DiskToolChainTest, ShrinkAsksAndTakesYes) {
  // A child cannot be shrunk.
  RunResult r = Disk({"shrink", "-y", child_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot shrink " + child_ + ": it is a child disk"), std::string::npos) << r.err;
  const std::string before = ReadFile(root_);
  r = Disk({"shrink", root_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The amount is the one grain of zeros at sector 4096, 32 * 512 = 16384 bytes. The question goes
  // to standard error, so standard output stays empty even when the tool asks.
  EXPECT_NE(r.err.find("Shrinking the " + root_ + " virtual disk will reduce its size by 16384 bytes (16 KB). "
                       "Do you want to proceed?\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("answering \"No\": standard input is not a terminal\n"), std::string::npos) << r.err;
  // Declining must happen before the first write: the root is still byte for byte the same.
  EXPECT_EQ(ReadFile(root_), before);
  r = Disk({"shrink", "-y", "-q", root_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The grain table at sector 8 and the two grains from sector 16: the
  // new file is placed on 4 KiB boundaries.
  EXPECT_EQ(FileSize(root_), (16 + 64) * 512);
  // Shrunk, it has nothing more to give: nothing is asked, nothing done.
  const std::string shrunk = ReadFile(root_);
  // Run without -y on purpose. Had the tool asked, the answer would have been "No" and the status
  // 1, so status 0 shows that no question came up.
  r = Disk({"shrink", root_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "pelnix-disk: " + root_ + ": " + root_ +
                       " holds no space that shrinking would give back; nothing to do.\n");
  EXPECT_EQ(ReadFile(root_), shrunk);
}

TEST_F(DiskToolChainTest, DeleteRemovesOnlyTheChild) {
  const std::string rootBytes = ReadFile(root_);
  RunResult r = Disk({"delete", child_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FileSize(child_), -1);
  EXPECT_EQ(ReadFile(root_), rootBytes);
  // Deleting again is an ordinary failure to open with status 1; a file that is already gone is
  // not taken as success.
  r = Disk({"delete", child_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to open disk " + child_ + ": No such file or directory"), std::string::npos) << r.err;
}

TEST_F(DiskToolChainTest, CheckListsProblemsAndFailsOnThem) {
  RunResult r = Disk({"check", child_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, child_ + ": no problems found\n");
  testsupport::CowImage image = CowBuilder::Root(20, 16, 64).Store(0, PatternSectors(1, 0, 32)).Build();
  // Two faults go into the image: a grain entry pointing at sector 999999, and a grain size of 24.
  // Only the grain size is expected in the report, so the bad entry must not be listed beside it.
  image.Put32(image.GrainEntryOffset(0), 999999);
  image.Put32(16, 24);
  const std::string bad = File("bad.cow");
  image.WriteTo(bad);
  r = Disk({"check", "--json", bad});
  // A disk with problems gives 2, unlike a disk that cannot be opened, which gives 1. Usage errors
  // exit with 2 as well, but they print nothing on standard output, where the findings appear
  // here.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Json(r.out, "(d['filename'], d['clean'], d['problems'])"),
            "('" + bad + "', False, ['grain size 24 is not a power of two from 1 to 2048 sectors'])");
  r = Disk({"check", bad});
  EXPECT_EQ(r.out, bad + ": grain size 24 is not a power of two from 1 to 2048 sectors\n1 problem found\n");
}

TEST_F(DiskToolChainTest, DiskInUseByAnotherProcessIsRefused) {
  const std::string rootBytes = ReadFile(root_), childBytes = ReadFile(child_);
  testsupport::InstallRecorder();
  // The write lock on the root is held by another process for the rest of the test, and its pid is
  // part of the message expected below.
  cowops::LockHolder holder(root_, true);
  ASSERT_TRUE(holder.held());
  // The refusal names the holder, on standard error; nothing waits for an
  // answer.
  const std::string locked =
      root_ + " is locked for writing by process " + std::to_string(holder.pid()) + " on this host; wait until it ends";
  // Half of these commands name only the child, or the child first, and are still refused because
  // of its locked parent. map is refused although it only lists, and -y does not let create or
  // shrink past the lock.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"shrink", "-y", root_}, {"commit", child_}, {"delete", child_}, {"copy", child_, File("c.cow")},
           {"create", "-y", root_, "1M"}, {"map", child_}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = Disk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(locked), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // info is the exception: it still describes the disk while someone else is writing to it.
  RunResult info = Disk({"info", "--json", root_});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(Json(info.out, "d['root']"), "True");
  EXPECT_EQ(ReadFile(root_), rootBytes);
  EXPECT_EQ(ReadFile(child_), childBytes);
  // The refused copy must not leave a target behind.
  EXPECT_EQ(FileSize(File("c.cow")), -1);
}

TEST_F(DiskToolChainTest, RefusalsExitOne) {
  const std::string missing = File("missing.cow");
  // One line each: the file the command works on, then the reason.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"info", missing}, missing + ": Failed to open disk " + missing + ": No such file or directory"},
      {{"map", missing}, missing + ": Failed to open disk " + missing + ": No such file or directory"},
      {{"check", missing}, missing + ": Failed to open disk " + missing + ": No such file or directory"},
      {{"commit", root_}, root_ + ": Cannot commit " + root_ + ": it is a root disk, which has no parent."},
      {{"child", missing, File("c2.cow")}, missing + ": Failed to open disk " + missing + ": No such file or directory"},
      {{"copy", missing, File("c3.cow")},
       File("c3.cow") + ": Failed to open disk " + missing + ": No such file or directory"},
  };
  for (const auto& [args, why] : cases) {
    SCOPED_TRACE(args[0]);
    RunResult r = Disk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // An exact comparison, so a second line or a missing newline fails. For copy the line starts
    // with the target, although the reason names the source that could not be opened.
    EXPECT_EQ(r.err, "pelnix-disk: " + why + "\n");
  }
  // With the source missing, neither child nor copy may leave a new file under the target's name.
  EXPECT_EQ(FileSize(File("c2.cow")), -1);
  EXPECT_EQ(FileSize(File("c3.cow")), -1);
}

}  // namespace

namespace {

// Started with standard descriptors closed, the tool must not open the
// disks on them: its progress lines would be written into the new disk.
TEST_F(DiskToolChainTest, ClosedStandardDescriptorsNeverReceiveADisk) {
  const std::string rootBytes = ReadFile(root_);
  const std::string childBytes = ReadFile(child_);
  // open takes the lowest free descriptor number. With 1 closed, the next file opened would become
  // standard output, and with 0, 1 and 2 closed the first three files would take all of them.
  const std::vector<std::vector<int>> closedSets = {{1}, {2}, {1, 2}, {0, 1, 2}};
  for (size_t i = 0; i < closedSets.size(); ++i) {
    SCOPED_TRACE(i);
    // A new name for each round, because copy declines an existing target when it is not given -y.
    const std::string copy = File("copy" + std::to_string(i) + ".cow");
    mappertest::StartOptions opt;
    opt.closedFds = closedSets[i];
    // Started directly and not through Disk, since the descriptors have to be closed in the new
    // process. -q is left out so that progress output is not switched off.
    pid_t pid = mappertest::Start({PELNIX_DISK_BIN, "copy", child_, copy}, File("out"), File("err"), opt);
    EXPECT_EQ(mappertest::Reap(pid), 0) << ReadFile(File("err"));
    RunResult check = Disk({"check", copy});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    RunResult map = Disk({"map", "--json", copy});
    // The same single run as in the flattening test. Together with the check before it, this shows
    // that no text ended up in the structure of the copy.
    EXPECT_EQ(Json(map.out, testsupport::kMapStoredRuns), "[(0, 49152)]") << map.err;
  }
  // The source disks are opened by the same process, so they too could have landed on a standard
  // descriptor and must come out unchanged.
  EXPECT_EQ(ReadFile(root_), rootBytes);
  EXPECT_EQ(ReadFile(child_), childBytes);
}

}  // namespace
