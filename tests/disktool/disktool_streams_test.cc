// pelnix-disk in scripts and on a terminal: standard output holds only the
// result, everything else is one line each on standard error; questions
// wait only on a terminal; progress only on a terminal or under -p; a
// result that cannot be written fails; committed children are named as
// such; check says who holds a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "disktool/cli.h"
#include "tests/disklib/cow_ops_test_util.h"
#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::Disk;
using testsupport::Exists;
using testsupport::Json;
using testsupport::Names;
using testsupport::PatternSectors;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Every line of standard error is one message of the tool.
void ExpectOnlyToolLines(const std::string& err) {
  size_t at = 0;
  while (at < err.size()) {
    size_t nl = err.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << err;
    EXPECT_EQ(err.compare(at, 13, "pelnix-disk: "), 0) << err.substr(at, nl - at);
    at = nl + 1;
  }
}

class DiskToolStreamsTest : public testsupport::DiskToolFixture {
 protected:
  void SetUp() override {
    root_ = File("root.cow");
    child_ = File("child.cow");
    WriteChain();
  }

  // A root with data, and a child that stores a grain of its own.
  void WriteChain() const {
    CowBuilder::Root(20, 16, 64).Store(0, PatternSectors(1, 0, 64)).SetGeneration(77).WriteTo(root_);
    CowBuilder::Child(root_, 20480, 77).Store(32, PatternSectors(2, 32, 64)).WriteTo(child_);
  }

  // Runs pelnix-disk with the given standard streams (paths; a terminal's
  // slave among them), the descriptors `closedFds` closed instead, and
  // answers its exit status.
  int RunWith(const std::vector<std::string>& args, const std::string& in, const std::string& out,
              const std::string& err, const std::vector<int>& closedFds = {}) {
    std::vector<std::string> argv{PELNIX_DISK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    mappertest::StartOptions opt;
    opt.input = in;
    opt.closedFds = closedFds;
    return mappertest::Reap(mappertest::Start(argv, out, err, opt));
  }

  // Runs pelnix-disk with standard output into a pipe whose reading end is
  // closed, standard error into the file "err"; answers its exit status.
  int RunIntoClosedPipe(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    ::close(fds[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      int err = ::open(File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      std::vector<std::string> argv{PELNIX_DISK_BIN};
      argv.insert(argv.end(), args.begin(), args.end());
      testsupport::ExecOrExit(argv);
    }
    ::close(fds[1]);
    return mappertest::Reap(pid);
  }

  std::string root_, child_;
};

// A disk another process holds for writing: the refusal comes on standard
// error, nothing waits for an answer, and what --json prints is
// JSON alone, with standard input closed or at its end.
TEST_F(DiskToolStreamsTest, LockedDiskUnderJsonLeavesStandardOutputJson) {
  cowops::LockHolder holder(root_, true);
  ASSERT_TRUE(holder.held());
  const std::string pid = std::to_string(holder.pid());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expr, want;  // over standard output; empty: nothing printed
  };
  const std::vector<Case> cases = {
      {{"map", "--json", child_}, 1, "", ""},
      {{"check", "--json", child_}, 0, "(d['clean'], d['in-use'])", "(True, False)"},
      {{"check", "--json", root_}, 0, "(d['clean'], d['in-use'], [(h['pid'], h['for']) for h in d['holders']])",
       "(True, True, [(" + pid + ", 'writing')])"},
      {{"info", "--json", child_}, 0, "d['backing-chain'][0]['root']", "True"},
  };
  for (const Case& k : cases) {
    for (bool closedInput : {false, true}) {
      SCOPED_TRACE(k.args[0] + " " + k.args[2] + (closedInput ? ", standard input closed" : ""));
      RunResult r;
      if (closedInput) {
        r.status = RunWith(k.args, "/dev/null", File("out"), File("err"), {0});
        r.out = ReadFile(File("out"));
        r.err = ReadFile(File("err"));
      } else {
        r = Disk(k.args);
      }
      EXPECT_EQ(r.status, k.status) << r.err;
      if (k.expr.empty()) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("pelnix-disk: " + child_ + ": " + root_ + " is locked for writing by process " + pid +
                                  " on this host; wait until it ends, or read it anyway with -U",
                              0),
                  0u)
            << r.err;
      } else {
        EXPECT_EQ(Json(r.out, k.expr), k.want) << r.out;
      }
      ExpectOnlyToolLines(r.err);
    }
  }
}

// check says who holds the file: under a writer it is not checked reliably,
// under readers sound; it never says "no problems found" then. The status
// says whether the file has a problem.
TEST_F(DiskToolStreamsTest, CheckOfADiskInUseSaysByWhom) {
  for (bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    cowops::LockHolder holder(root_, writer);
    ASSERT_TRUE(holder.held());
    const std::string pid = std::to_string(holder.pid());
    RunResult r = Disk({"check", root_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << r.out;
    EXPECT_EQ(r.out, root_ + ": in use: locked for " + (writer ? "writing" : "reading") + " by process " + pid +
                         "\n" + root_ +
                         (writer ? ": not checked reliably: the file may change while it is read\n"
                                 : ": sound as read, while in use\n"));
  }
  RunResult r = Disk({"check", root_});
  EXPECT_EQ(r.out, root_ + ": no problems found\n");
}

// Questions on a terminal take numbers and y/n, ask again after anything
// else and take No at the end of the input; without a terminal they take No
// at once and say so; -y takes Yes.
TEST_F(DiskToolStreamsTest, QuestionsWaitOnlyOnATerminal) {
  const std::string f = File("x.cow");
  struct Case {
    const char* input;  // typed on the terminal; null: standard input is a pipe at its end
    bool replaced;
    size_t prompts;
    const char* said;  // the line of an answer taken without asking
  };
  const std::vector<Case> cases = {
      {"y\n", true, 1, nullptr},         {"YES\n", true, 1, nullptr},
      {"0\n", true, 1, nullptr},         {"n\n", false, 1, nullptr},
      {"1\n", false, 1, nullptr},        {"7\nmaybe\n  y  \n", true, 3, nullptr},
      {"\x04", false, 1, "answering \"No\": the input has ended\n"},
      {nullptr, false, 0, "answering \"No\": standard input is not a terminal\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.input != nullptr ? k.input : "(pipe)");
    testsupport::WriteFile(f, "keep me");
    testsupport::Pty terminal;
    ASSERT_TRUE(terminal.ok());
    if (k.input != nullptr) {
      ASSERT_EQ(::write(terminal.master(), k.input, std::strlen(k.input)), static_cast<ssize_t>(std::strlen(k.input)));
    }
    const int status = RunWith({"create", f, "1M"}, k.input != nullptr ? terminal.slave() : "/dev/null",
                               File("out"), File("err"));
    const std::string err = ReadFile(File("err"));
    EXPECT_EQ(status, k.replaced ? 0 : 1) << err;
    EXPECT_EQ(ReadFile(File("out")), "");
    EXPECT_EQ(ReadFile(f) == "keep me", !k.replaced);
    EXPECT_EQ(err.find("pelnix-disk: " + f + ": " + f + " exists, overwrite it?\n"), 0u) << err;
    EXPECT_EQ(Count(err, "Choose a number [0-1] or y/n: "), k.prompts) << err;
    if (k.said != nullptr) { EXPECT_NE(err.find("pelnix-disk: " + f + ": " + k.said), std::string::npos) << err; }
  }
  RunResult r = Disk({"create", "-y", f, "1M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Progress lines: none into a pipe or file unless -p, then one line each and
// a bounded number of them (at most one per percent); on a terminal they
// overwrite one line and end it at 100%.
TEST_F(DiskToolStreamsTest, ProgressOnlyOnATerminalOrWhenForced) {
  const std::string done = "(100%)";
  struct Case {
    std::vector<std::string> options;
    bool terminal;
    bool shown;
  };
  for (const Case& k : std::vector<Case>{{{}, false, false},
                                         {{"-p"}, false, true},
                                         {{"-p", "-q"}, false, false},
                                         {{"-q", "-p"}, false, true},
                                         {{}, true, true},
                                         {{"-q"}, true, false}}) {
    SCOPED_TRACE(testing::Message() << k.options.size() << " options, terminal " << k.terminal);
    testsupport::Pty terminal;
    ASSERT_TRUE(terminal.ok());
    std::vector<std::string> args{"commit"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.push_back(child_);
    WriteChain();
    const int status = RunWith(args, "/dev/null", File("out"), k.terminal ? terminal.slave() : File("err"));
    EXPECT_EQ(status, 0);
    const std::string err = k.terminal ? testsupport::ReadUntil(terminal.master(), done + "\r\n", 2000)
                                       : ReadFile(File("err"));
    EXPECT_EQ(ReadFile(File("out")), "");
    const size_t lines = Count(err, "Committing changes to " + root_);
    if (!k.shown) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_GE(lines, 1u) << err;
    EXPECT_LE(lines, 100u) << err;
    EXPECT_EQ(Count(err, "Finished committing changes to " + root_ + " (100%)"), 1u) << err;
    EXPECT_EQ(err.find('\r') != std::string::npos, k.terminal) << err;
  }
}

// A result that cannot be written whole fails with the reason.
TEST_F(DiskToolStreamsTest, AResultThatCannotBeWrittenFails) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"info", root_}, {"map", "--json", child_}, {"--help"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(RunWith(args, "/dev/null", "/dev/full", File("err")), 1);
    EXPECT_EQ(ReadFile(File("err")), "pelnix-disk: standard output: No space left on device\n");
    // A reader that went away: the pipe's other end is closed.
    EXPECT_EQ(RunIntoClosedPipe(args), 1);
    EXPECT_EQ(ReadFile(File("err")), "pelnix-disk: standard output: Broken pipe\n");
  }
  // Standard output closed by the caller: the result went nowhere.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"info", root_}, {"map", "--json", child_}, {"check", child_}, {"--help"}}) {
    SCOPED_TRACE(args[0] + ", standard output closed");
    EXPECT_EQ(RunWith(args, "/dev/null", "/dev/null", File("err"), {1}), 1);
    EXPECT_EQ(ReadFile(File("err")), "pelnix-disk: standard output: Bad file descriptor\n");
  }
  // A command that prints nothing does not mind.
  EXPECT_EQ(RunWith({"child", root_, File("kid.cow")}, "/dev/null", "/dev/null", File("err"), {1}), 0)
      << ReadFile(File("err"));
}

// A result larger than the stream's buffer into a pipe nobody reads: the
// reason is that of the write that failed.
TEST_F(DiskToolStreamsTest, ALargeResultIntoAClosedPipeSaysBrokenPipe) {
  CowBuilder big = CowBuilder::Child(root_, 20480, 77);
  for (uint32_t s = 0; s < 20480; s += 128) big.Store(s, PatternSectors(3, s, 64));
  big.WriteTo(child_);
  const RunResult listed = Disk({"map", child_});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_GT(listed.out.size(), size_t{8192});
  EXPECT_EQ(RunIntoClosedPipe({"map", child_}), 1);
  EXPECT_EQ(ReadFile(File("err")), "pelnix-disk: standard output: Broken pipe\n");
}

// A committed child is known as such wherever it is named, commit leaves it
// alone, delete removes it; a child whose parent changed otherwise keeps
// the library's reason, and a cut-off commit says how to finish it.
TEST_F(DiskToolStreamsTest, CommittedChildIsNamedAsSuch) {
  ASSERT_EQ(Disk({"commit", "-q", child_}).status, 0);
  const std::string rootBytes = ReadFile(root_);
  const std::string committed = child_ + " was committed into " + root_ + "; it no longer opens.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& k : std::vector<Case>{
           {{"info", child_}, "pelnix-disk: " + child_ + ": " + committed},
           {{"map", "--json", child_}, "pelnix-disk: " + child_ + ": " + committed},
           {{"child", child_, File("g.cow")}, "pelnix-disk: " + child_ + ": " + committed},
           {{"copy", child_, File("c.cow")}, "pelnix-disk: " + File("c.cow") + ": " + committed},
       }) {
    SCOPED_TRACE(k.args[0]);
    RunResult r = Disk(k.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k.err);
  }
  RunResult r = Disk({"check", "--json", child_});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Json(r.out, "d['problems']"), "['it was committed into " + root_ + " and no longer opens']");
  r = Disk({"commit", child_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pelnix-disk: " + child_ + ": already committed into " + root_ + "; nothing to do\n");
  EXPECT_EQ(ReadFile(root_), rootBytes);
  // pelnix-mapper refuses the marked file as any child of a changed parent.
  r = RunProgram({PELNIX_MAPPER_BIN, "-p", child_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Warning: Unable to open the virtual hard disk " + child_ + "\n"), std::string::npos) << r.err;
  r = Disk({"delete", child_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(child_));
  EXPECT_EQ(ReadFile(root_), rootBytes);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"root.cow"});

  // A parent changed by a write of its own: the child is no committed one.
  ASSERT_EQ(Disk({"child", root_, child_}).status, 0);
  DiskHandle* parent = Disk_Open(root_.c_str(), true, true);
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(parent->write(parent, 0, 1, PatternSectors(9, 0, 1).data()), 0);
  parent->close(parent);
  r = Disk({"info", child_});
  EXPECT_EQ(r.err, "pelnix-disk: " + child_ + ": Disk version mismatch between '" + root_ + "' and '" + child_ +
                       "'\n");
  r = Disk({"delete", child_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Exists(child_));
}

TEST_F(DiskToolStreamsTest, CutOffCommitSaysHowToFinishIt) {
  ASSERT_EQ(cowops::CommitCutAtWrite(child_, 3), cowwrite::kCrashedStatus);
  RunResult r = Disk({"map", child_});
  EXPECT_EQ(r.status, 1);
  // (after the notice of the stale lock the cut-off process left)
  EXPECT_NE(r.err.find("\npelnix-disk: " + child_ + ": A commit of " + child_ + " into " + root_ +
                       " was cut off; run \"pelnix-disk commit " + child_ + "\" to finish it.\n"),
            std::string::npos)
      << r.err;
  r = Disk({"check", child_});
  EXPECT_NE(r.out.find("a commit into " + root_ + " was cut off; committing it again finishes it"),
            std::string::npos)
      << r.out;
}

TEST(DiskToolSize, SuffixesAndFractions) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  for (const Case& k : std::vector<Case>{{"1536", true, 1536},
                                         {"1.5G", true, 1610612736},
                                         {"0.5k", true, 512},
                                         {"2047M", true, 2146435072},
                                         {"1.0000000001K", true, 1025},  // rounded up to a whole byte
                                         {"16777215T", true, 16777215ull << 40},
                                         {"16777216T", false, 0},
                                         {"1.5", false, 0},
                                         {"1.G", false, 0},
                                         {".5G", false, 0},
                                         {"1.5GB", false, 0},
                                         {"-1K", false, 0}}) {
    SCOPED_TRACE(k.text);
    uint64_t bytes = 0;
    EXPECT_EQ(DiskTool_ParseSize(k.text, &bytes), k.ok);
    if (k.ok) { EXPECT_EQ(bytes, k.bytes); }
  }
}

TEST_F(DiskToolStreamsTest, SizesAndOptionValuesOnTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of it
  };
  const std::string f = File("n.cow");
  for (const Case& k : std::vector<Case>{
           {{"create", f, "1.5M"}, 0, ""},
           {{"create", "-y", f, "2G"}, 0, ""},
           {{"create", "-y", f, "2047M"}, 0, ""},
           {{"create", "--compat", "-y", f, "2G"}, 1,
            "pelnix-disk: " + f + ": 2G is more than the largest disk of 16 heads and 63 sectors per track, "
            "2146443264 bytes (2047M)\n"},
           {{"create", "-y", f, "2T"}, 1,
            "pelnix-disk: " + f + ": 2T is more than the largest disk of 16 heads and 63 sectors per track, "
            "2198485352448 bytes (2096639M)\n"},
           {{"info", "--compat", f}, 2, "pelnix-disk: info: takes no --compat (create and resize take it)\n"},
           {{"info", "--json=yes", f}, 0, ""},
           {{"info", "--json=no", f}, 0, ""},
           {{"info", "--json=maybe", f}, 2, "pelnix-disk: info: --json takes yes or no, not: maybe\n"},
           {{"info", "--yes=1", f}, 2, "pelnix-disk: info: option takes no value: --yes=1\n"},
           {{"info", "-Z", f}, 2, "pelnix-disk: info: unknown option: -Z\n"},
           {{"info", "--bogus", f}, 2, "pelnix-disk: info: unknown option: --bogus\n"},
       }) {
    SCOPED_TRACE(k.args[1]);
    RunResult r = Disk(k.args);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    if (k.args[1] == "--json=yes") { EXPECT_EQ(Json(r.out, "d['virtual-size']"), "2146443264"); }
    if (k.args[1] == "--json=no") { EXPECT_EQ(r.out.find("image: " + f + "\n"), 0u) << r.out; }
  }
  RunResult r = Disk({"info", "--json", f});
  EXPECT_EQ(Json(r.out, "d['virtual-size']"), "2146443264");
}

}  // namespace
