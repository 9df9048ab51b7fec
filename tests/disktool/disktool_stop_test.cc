// pelnix-disk ending early, end to end: a disk held by another process is
// never deleted or replaced; a full file system fails a command with
// status 1 and its reason and leaves no partial file and no lock file; a
// termination signal in the middle of a copy, commit or shrink, or at a
// question, ends it with 128 + the signal's number, the same clean-up, and
// a cut commit that a second run finishes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/disklib/cow_ops_test_util.h"
#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::Disk;
using testsupport::Exists;
using testsupport::Names;
using testsupport::PatternSectors;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;

constexpr uint32_t kSector = 512;

RunResult Sh(const std::string& script) { return RunProgram({"/bin/sh", "-ec", script}); }

// A root disk of `grains` grains holding data, every other grain when
// `sparse` (so a shrink copies them one by one), and a child of it that
// stores `childGrains` grains of its own.
struct Chain {
  std::string root, child;
};

Chain MakeChain(const testsupport::TempDir& dir, uint32_t grains, bool sparse, uint32_t childGrains) {
  Chain c{dir.File("root.cow"), dir.File("child.cow")};
  CowBuilder root = CowBuilder::Root(1024, 16, 63);
  for (uint32_t g = 0; g < grains; ++g) {
    const uint32_t at = (sparse ? 2 * g : g) * 32;
    root.Store(at, sparse && g % 2 == 1 ? std::string(32 * kSector, '\0') : PatternSectors(1, at, 32));
  }
  root.SetGeneration(5).WriteTo(c.root);
  CowBuilder child = CowBuilder::Child(c.root, root.capacity(), 5);
  if (childGrains != 0) {
    child.StoreFilled(0, childGrains, [](uint32_t first, uint8_t* out) { testsupport::FillPattern(2, first, 32, out); });
  }
  child.WriteTo(c.child);
  return c;
}

class DiskToolStopTest : public testsupport::DiskToolFixture {};

TEST_F(DiskToolStopTest, DiskHeldByAReaderIsNeitherDeletedNorReplaced) {
  const Chain c = MakeChain(dir_, 4, true, 2);
  const std::string other = File("other.cow");
  CowBuilder::Root(1024, 16, 63).WriteTo(other);
  const std::string rootBytes = ReadFile(c.root), childBytes = ReadFile(c.child), otherBytes = ReadFile(other);
  struct Case {
    std::vector<std::string> args;
    std::string lockedFile;
  };
  // A read-only user of the child (and so of its parent), and one of
  // another disk that a copy or a child would overwrite.
  cowops::LockHolder reader(c.child, false);
  ASSERT_TRUE(reader.held());
  cowops::LockHolder otherReader(other, false);
  ASSERT_TRUE(otherReader.held());
  const std::vector<Case> cases = {
      {{"delete", c.child}, c.child},
      {{"delete", c.root}, c.root},
      {{"shrink", "-y", c.root}, c.root},
      {{"copy", "-y", c.root, other}, other},
      {{"child", "-y", c.root, other}, other},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + " " + k.args.back());
    RunResult r = Disk(k.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(k.lockedFile + " is in use for reading by process "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(ReadFile(c.root) == rootBytes);
  EXPECT_TRUE(ReadFile(c.child) == childBytes);
  EXPECT_TRUE(ReadFile(other) == otherBytes);
}

// A small ext4 file system of its own, mounted in a private mount
// namespace for the length of one script: the commands run there and what
// is left in it is listed before it goes away.
class FullFileSystemTest : public DiskToolStopTest {
 protected:
  struct Outcome {
    int status;
    std::string out, err;
    std::vector<std::string> left;  // in the small file system, besides `keep`
  };

  void SetUp() override {
    image_ = File("fs.img");
    mnt_ = File("mnt");
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
  }

  // An empty file system in the image.
  void MakeFileSystem() {
    ::unlink(image_.c_str());
    RunResult r = RunProgram({"/usr/bin/truncate", "-s", "8M", image_});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram({"/sbin/mkfs.ext4", "-q", "-F", image_});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs `prepare` (shell lines, $M the mount point), then pelnix-disk with
  // `args`, in the namespace.
  Outcome Run(const std::string& prepare, const std::vector<std::string>& args, const std::vector<std::string>& keep) {
    std::string script = "set -e; mount -o loop \"$1\" \"$2\"; M=\"$2\"; " + prepare +
                         "; shift 2; set +e; \"$@\" </dev/null >\"$M/../out\" 2>\"$M/../err\"; echo $? >\"$M/../status\";"
                         " ls -A \"$M\" >\"$M/../left\"";
    std::vector<std::string> argv{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                                  "sh", image_, mnt_, PELNIX_DISK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Outcome o{std::atoi(ReadFile(File("status")).c_str()), ReadFile(File("out")), ReadFile(File("err")), {}};
    std::string list = ReadFile(File("left"));
    for (size_t at = 0; at < list.size();) {
      size_t nl = list.find('\n', at);
      const std::string n = list.substr(at, nl - at);
      if (n != "lost+found" && std::find(keep.begin(), keep.end(), n) == keep.end()) o.left.push_back(n);
      at = nl == std::string::npos ? list.size() : nl + 1;
    }
    return o;
  }

  std::string image_, mnt_;
};

TEST_F(FullFileSystemTest, FailsWithItsReasonAndLeavesNothing) {
  // 10 MiB of data: more than the file system holds.
  const Chain c = MakeChain(dir_, 640, false, 0);
  const std::string fill = "dd if=/dev/zero of=\"$M/fill\" bs=1k count=16384 2>/dev/null || true";
  struct Case {
    const char* what;
    std::string prepare;
    std::vector<std::string> args;
    std::vector<std::string> keep;
  };
  const std::string target = mnt_ + "/new.cow";
  const std::vector<Case> cases = {
      {"copy", "true", {"copy", "-q", c.root, target}, {}},
      {"create", fill, {"create", target, "1G"}, {"fill"}},
      {"child", fill, {"child", c.root, target}, {"fill"}},
      {"copy over an existing disk", "cp \"" + c.child + "\" \"$M/new.cow\"", {"copy", "-y", "-q", c.root, target},
       {"new.cow"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MakeFileSystem();
    Outcome o = Run(k.prepare, k.args, k.keep);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Panic"), std::string::npos) << o.err;
    EXPECT_EQ(o.left, std::vector<std::string>{}) << o.err;
    EXPECT_EQ(Names(dir_.path(), {"root.cow", "child.cow", "fs.img", "mnt", "out", "err", "status", "left"}),
              std::vector<std::string>{});
  }
}

TEST_F(FullFileSystemTest, CommitCutByAFullFileSystemIsFinishedLater) {
  // The parent lives in the small file system, the child beside it with
  // 4 MiB to commit; a filler of 5 MiB leaves too little room, then goes.
  const std::string parent = mnt_ + "/root.cow";
  const std::string child = File("child.cow");
  CowBuilder root = CowBuilder::Root(1024, 16, 63);
  root.SetGeneration(5);
  CowBuilder::Child(parent, root.capacity(), 5)
      .StoreFilled(0, 128, [](uint32_t first, uint8_t* out) { testsupport::FillPattern(2, first, 32, out); })
      .WriteTo(child);
  root.WriteTo(File("root.cow"));
  const std::string place = "cp \"" + File("root.cow") + "\" \"$M/root.cow\"";
  const std::string fill = place + "; dd if=/dev/zero of=\"$M/fill\" bs=1k count=5120 2>/dev/null";
  MakeFileSystem();
  Outcome o = Run(fill, {"commit", "-q", child}, {"root.cow", "fill"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("pelnix-disk: " + child + ": the commit was cut off; run \"pelnix-disk commit " + child +
                       "\" again to finish it\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.left, std::vector<std::string>{}) << o.err;
  EXPECT_EQ(Names(dir_.path(), {"root.cow", "child.cow", "fs.img", "mnt", "out", "err", "status", "left"}),
            std::vector<std::string>{});
  // With the room back, a second run finishes it, and no stale lock is
  // found on the way.
  const std::string again = std::string("rm \"$M/fill\"; ") + "\"$3\" commit -q \"" + child +
                            "\" >\"$M/../out2\" 2>\"$M/../err2\"; echo $? >\"$M/../status2\"; \"$3\" map --json \"$M/root.cow\" >\"$M/../map\"";
  o = Run(again, {"check", parent}, {"root.cow"});
  EXPECT_EQ(ReadFile(File("status2")), "0\n") << ReadFile(File("err2"));
  EXPECT_EQ(ReadFile(File("err2")), "pelnix-disk: " + child + ": finished the commit that was cut off before\n");
  EXPECT_EQ(testsupport::Json(ReadFile(File("map")), testsupport::kMapStoredRuns), "[(0, 2097152)]") << ReadFile(File("map"));
  EXPECT_EQ(o.status, 0) << o.out;
}

// Ends of a process started by the test: its exit status, or -1 when a
// signal ended it (the signal's default action: nothing was cleaned up),
// or -2 when it did not end within a minute (then killed).
int ReapExited(pid_t pid) {
  int status = 0;
  for (int waited = 0; waited < 60000; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

class DiskToolSignalTest : public DiskToolStopTest {
 protected:
  // Starts the test build of pelnix-disk stopped after its `stopAt`-th
  // write, sends `sig` there and lets it go on; answers how it ended.
  int SignalAtWrite(const std::vector<std::string>& args, int stopAt, int sig,
                    const std::function<void()>& whileStopped) {
    std::vector<std::string> argv{"/usr/bin/env", "PELNIX_TEST_STOP_AT_WRITE=" + std::to_string(stopAt),
                                  PELNIX_DISK_TESTSTOP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = mappertest::Start(argv, File("out"), File("err"));
    int status = 0;
    if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
      ADD_FAILURE() << "ended before its write " << stopAt << ": " << ReadFile(File("err"));
      return -3;
    }
    whileStopped();
    kill(pid, sig);
    kill(pid, SIGCONT);
    return ReapExited(pid);
  }
  std::vector<std::string> Left(const std::vector<std::string>& keep) const {
    std::vector<std::string> all = keep;
    for (const char* n : {"out", "err", "in"}) all.push_back(n);
    return Names(dir_.path(), all);
  }
};

TEST_F(DiskToolSignalTest, SignalInTheMiddleEndsCleanly) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // {} : filled in below
    int stopAt;
    int sig;
  };
  const std::string copy = File("copy.cow");
  for (const Case& k : std::vector<Case>{{"copy", {"copy", "-q", "CHILD", copy}, 6, SIGTERM},
                                         {"commit", {"commit", "-q", "CHILD"}, 4, SIGINT},
                                         {"shrink", {"shrink", "-y", "-q", "ROOT"}, 5, SIGTERM},
                                         {"shrink by SIGINT", {"shrink", "-y", "-q", "ROOT"}, 20, SIGINT},
                                         {"convert into raw", {"convert", "-O", "raw", "CHILD", copy}, 3, SIGTERM},
                                         {"convert from raw", {"convert", "-f", "raw", "ROOT", copy}, 4, SIGINT}}) {
    SCOPED_TRACE(k.what);
    const Chain c = MakeChain(dir_, 64, true, 256);
    std::vector<std::string> args = k.args;
    for (std::string& a : args) a = a == "CHILD" ? c.child : a == "ROOT" ? c.root : a;
    const std::string rootBytes = ReadFile(c.root), childBytes = ReadFile(c.child);
    // Half done, the new file is nowhere under its name.
    auto notThere = [&] {
      EXPECT_FALSE(Exists(copy));
      EXPECT_FALSE(Exists(c.root + ".tmp"));
    };
    EXPECT_EQ(SignalAtWrite(args, k.stopAt, k.sig, notThere), 128 + k.sig) << ReadFile(File("err"));
    // No lock file, no partial copy, no temporary.
    EXPECT_EQ(Left({"root.cow", "child.cow"}), std::vector<std::string>{}) << ReadFile(File("err"));
    EXPECT_TRUE(ReadFile(c.child) == childBytes);
    if (args[0] == "commit") {
      // The advice comes once, as the last line.
      const std::string err = ReadFile(File("err"));
      EXPECT_EQ(err.find("cut off"), err.rfind("cut off")) << err;
      EXPECT_NE(ReadFile(File("err")).find("pelnix-disk: " + c.child + ": the commit was cut off; run \"pelnix-disk "
                                           "commit " + c.child + "\" again to finish it\n"),
                std::string::npos)
          << ReadFile(File("err"));
      RunResult r = Disk({"commit", "-q", c.child});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "pelnix-disk: " + c.child + ": finished the commit that was cut off before\n");
      r = Disk({"map", "--json", c.root});
      EXPECT_EQ(testsupport::Json(r.out, testsupport::kMapStoredRuns).substr(0, 13), "[(0, 4194304)") << r.out;
    } else {
      EXPECT_TRUE(ReadFile(c.root) == rootBytes);
    }
    for (const std::string& f : {c.root, c.child}) ::unlink(f.c_str());
  }
}

TEST_F(DiskToolSignalTest, SignalAtAQuestionEndsAtOnce) {
  const Chain c = MakeChain(dir_, 4, true, 4);
  const std::string copy = File("copy.cow");
  testsupport::WriteFile(copy, "keep me");
  // A terminal, held open by the test, so that the question waits for an
  // answer.
  testsupport::Pty terminal;
  ASSERT_TRUE(terminal.ok());
  mappertest::StartOptions opt;
  opt.input = terminal.slave();
  const pid_t pid = mappertest::Start({PELNIX_DISK_BIN, "copy", c.child, copy}, File("out"), File("err"), opt);
  bool asked = false;
  for (int i = 0; i < 6000 && !asked; ++i) {
    asked = ReadFile(File("err")).find("Choose a number [0-1] or y/n: ") != std::string::npos;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asked) << ReadFile(File("err"));
  ASSERT_TRUE(mappertest::WaitUntilBlocked(pid));
  kill(pid, SIGINT);
  EXPECT_EQ(ReapExited(pid), 128 + SIGINT) << ReadFile(File("err"));
  EXPECT_EQ(ReadFile(copy), "keep me");
  // The readers' locks of the source chain are given back.
  EXPECT_EQ(Left({"root.cow", "child.cow", "copy.cow"}), std::vector<std::string>{});
  EXPECT_FALSE(Exists(c.root + ".READLOCK"));
}

// SIGKILL in the middle leaves nothing behind that no one would remove:
// the new file is built unnamed and only its name is ever made, so the
// killed run leaves at most stale lock files, which the next run takes
// over; and that run succeeds.
TEST_F(DiskToolSignalTest, SigkillInTheMiddleLeavesNoPartialFile) {
  ASSERT_EQ(Sh("truncate -s 4M '" + File("raw.img") + "' && head -c 2M /dev/urandom | dd of='" + File("raw.img") +
               "' conv=notrunc 2>/dev/null")
                .status,
            0);
  const std::string out = File("out.cow");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int stopAt;
  } cases[] = {
      {"copy", {"copy", "-q", "CHILD", out}, 6},
      {"copy over a file", {"copy", "-y", "-q", "CHILD", "OTHER"}, 6},
      {"convert from raw", {"convert", "-q", File("raw.img"), out}, 3},
      {"convert into raw", {"convert", "-q", "-O", "raw", "CHILD", out}, 3},
      {"shrink", {"shrink", "-y", "-q", "ROOT"}, 5},
      {"rebase", {"rebase", "-q", "-u", "-b", "ROOT", "CHILD"}, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Chain c = MakeChain(dir_, 64, true, 64);
    CowBuilder::Root(1024, 16, 63).WriteTo(File("other.cow"));
    std::vector<std::string> args = k.args;
    for (std::string& a : args) a = a == "CHILD" ? c.child : a == "ROOT" ? c.root : a == "OTHER" ? File("other.cow") : a;
    EXPECT_EQ(SignalAtWrite(args, k.stopAt, SIGKILL, [] {}), -1) << ReadFile(File("err"));
    std::vector<std::string> left;
    for (const std::string& n : Left({"root.cow", "child.cow", "other.cow", "raw.img"})) {
      if (n.find("LOCK") == std::string::npos) left.push_back(n);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    // The next run goes through and leaves nothing either.
    std::vector<std::string> again = args;
    // -y where a question could come (rebase asks none and takes no -y).
    if (again[0] != "rebase" && std::find(again.begin(), again.end(), "-y") == again.end()) {
      again.insert(again.begin() + 1, "-y");
    }
    RunResult r = Disk(again);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Left({"root.cow", "child.cow", "other.cow", "raw.img", "out.cow"}), std::vector<std::string>{});
    for (const std::string& f : {c.root, c.child, out, File("other.cow")}) ::unlink(f.c_str());
  }
}

}  // namespace
