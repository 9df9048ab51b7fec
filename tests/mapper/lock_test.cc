// The real binary and the lock files beside its disk: refusals of a disk in
// use elsewhere, stale locks of dead holders, and the locks an export holds
// from its start to every one of its ends.
//
// An export's child is kept from running by tracing the binary: the fork
// stops the new child before its first instruction, so the parent serves
// alone, for as long as the test likes, and the test can stand in for the
// child on the loopback connection.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/mbr.h"
#include "tests/support/nbd_test_client.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::DeadPid;
using testsupport::LocalLine;
using testsupport::LockFiles;
using testsupport::NbdTestClient;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kBin = PELNIX_MAPPER_BIN;

// A 20 x 16 x 63 root disk with one Linux partition of 10000 sectors at 63,
// and a child of it.
struct Disks {
  std::string root;
  std::string child;
};

Disks MakeDisks(const TempDir& dir) {
  Disks d{dir.File("root.cow"), dir.File("child.cow")};
  CowBuilder root = CowBuilder::Root(20, 16, 63);
  root.Store(0, testsupport::DescriptionSector({{0x83, 63, 10000}}));
  root.WriteTo(d.root);
  CowBuilder::Child(d.root, root.capacity(), root.generation()).WriteTo(d.child);
  return d;
}

// A process of this host that stays alive until the object goes.
class LiveProcess {
 public:
  LiveProcess() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~LiveProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The binary under trace until its fork: afterwards the parent runs free and
// the new child stays stopped (held) until Release or KillChild.
class HeldExport {
 public:
  HeldExport(const std::vector<std::string>& args, const TempDir& dir)
      : outFile_(dir.File("export.out")), errFile_(dir.File("export.err")) {
    parent_ = fork();
    if (parent_ == 0) {
      int out = open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<std::string> argv{kBin};
      argv.insert(argv.end(), args.begin(), args.end());
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);
      testsupport::ExecOrExit(argv);
    }
    int status = 0;
    if (waitpid(parent_, &status, 0) != parent_ || !WIFSTOPPED(status)) return;
    ptrace(PTRACE_SETOPTIONS, parent_, nullptr, PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL);
    int deliver = 0;
    for (;;) {
      ptrace(PTRACE_CONT, parent_, nullptr, deliver);
      if (waitpid(parent_, &status, 0) != parent_ || !WIFSTOPPED(status)) return;  // ended before its fork
      deliver = 0;
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) break;
      if (WSTOPSIG(status) != SIGTRAP) deliver = WSTOPSIG(status);  // the exec's stop is not passed on
    }
    unsigned long child = 0;
    ptrace(PTRACE_GETEVENTMSG, parent_, nullptr, &child);
    child_ = static_cast<pid_t>(child);
    ptrace(PTRACE_DETACH, parent_, nullptr, nullptr);
    // The child's first stop, before it ran anything.
    waitpid(child_, &status, __WALL);
  }

  ~HeldExport() {
    KillChild();
    if (parent_ > 0 && !ended_) {
      kill(parent_, SIGKILL);
      waitpid(parent_, nullptr, 0);
    }
  }
  HeldExport(const HeldExport&) = delete;
  HeldExport& operator=(const HeldExport&) = delete;

  bool held() const { return child_ > 0; }
  pid_t parent() const { return parent_; }

  // The port the parent listens on, from its ready line (not quiet).
  uint16_t Port() const {
    std::string out = ReadFile(outFile_);
    const std::string marker = "Server: Ready to handle the connection on port ";
    size_t at = out.find(marker);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(out.substr(at + marker.size())));
  }

  // Stands in for the child: announces, on the child's pipe, the local
  // port that its connection will come from.
  bool AnnouncePort(uint16_t port) const {
    int pipeFd = ChildPortPipe();
    if (pipeFd < 0) return false;
    bool sent = write(pipeFd, &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    close(pipeFd);
    return sent;
  }

  void KillChild() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, __WALL);
    child_ = -1;
  }

  int WaitParent() {
    ended_ = true;
    return mappertest::Reap(parent_);
  }

  std::string Err() const { return ReadFile(errFile_); }

 private:
  // A descriptor of the writing end of the child's port pipe, opened
  // through the child's descriptor table; -1 when none.
  int ChildPortPipe() const {
    std::string fdDir = "/proc/" + std::to_string(child_) + "/fd";
    DIR* d = opendir(fdDir.c_str());
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
      char target[64] = "";
      std::string link = fdDir + "/" + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::strncmp(target, "pipe:", 5) != 0) continue;
      std::string info = ReadFile("/proc/" + std::to_string(child_) + "/fdinfo/" + e->d_name);
      size_t at = info.find("flags:");
      if (at == std::string::npos || (std::stoi(info.substr(at + 6), nullptr, 8) & O_ACCMODE) != O_WRONLY) continue;
      found = open(link.c_str(), O_WRONLY | O_CLOEXEC);
      break;
    }
    closedir(d);
    return found;
  }

  std::string outFile_, errFile_;
  pid_t parent_ = -1;
  pid_t child_ = -1;
  bool ended_ = false;
};

std::string LockedHint(const std::string& disk) {
  return "Pelnix hint:\n\nOpening disk " + disk +
         " failed because it is locked by other VMs.\n\nA single VM may hold a write lock (persistent or undoable "
         "disk), or multiple VMs may hold a read lock (nonpersistent disk).\n\nIt is also possible that the "
         "existing locks are stale.  Check the files\n\n" +
         disk + ".READLOCK\n" + disk +
         ".WRITELOCK\n\nThey contain lines in the form PID [HOSTNAME], indicating that process PID on host "
         "HOSTNAME is holding the lock (a missing HOSTNAME refers to the local host).  If none of these processes "
         "exist, the files may be safely removed.\n\nRemoving valid locks may lead to corruption of your disk "
         "file.\n\n0) OK\n";
}

std::string ErrorBox(const std::string& text) { return "\n-----------\nError:\n" + text + "\n-----------\n\n"; }

TEST(Locks, DiskHeldForWritingByALiveProcessIsNeitherPrintedNorExported) {
  TempDir dir;
  testsupport::ScopedHome home(dir.path());
  Disks d = MakeDisks(dir);
  LiveProcess holder;
  const std::string lock = d.root + ".WRITELOCK";
  testsupport::WriteFile(lock, LocalLine(holder.pid()));
  const std::vector<std::vector<std::string>> modes = {
      {"-p", d.root}, {"-P", dir.File("table"), d.root}, {d.root, "1", "/dev/nbd0"}, {"-r", d.root, "1", "/dev/nbd0"}};
  for (const auto& mode : modes) {
    std::vector<std::string> argv{kBin, "-q"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    SCOPED_TRACE(argv[2]);
    RunResult r = RunProgram(argv, "0\nn\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(LockedHint(d.root), 0), 0u) << r.out;
    EXPECT_EQ(r.err, ErrorBox("Disk file " + d.root + " is locked by other VMs.") +
                         "Warning: Unable to open the virtual hard disk " + d.root + "\n");
    EXPECT_EQ(ReadFile(lock), LocalLine(holder.pid()));
    EXPECT_EQ(LockFiles(d.root), std::vector<std::string>{"root.cow.WRITELOCK"});
  }
  EXPECT_NE(access(dir.File("table").c_str(), F_OK), 0);

  // Through a child: the parent's reader lock is refused, and the child's
  // own lock is given back.
  RunResult r = RunProgram({kBin, "-q", d.child, "1", "/dev/nbd0"}, "0\nn\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(LockedHint(d.root), 0), 0u) << r.out;
  EXPECT_EQ(r.err, ErrorBox("Disk file " + d.root + " is locked by other VMs.\nFailure opening parent disk " +
                            d.root + " of " + d.child) +
                       "Warning: Unable to open the virtual hard disk " + d.child + "\n");
  EXPECT_EQ(LockFiles(d.child), std::vector<std::string>{});
}

TEST(Locks, StaleLockOfADeadHolderIsReportedAndTakenOver) {
  TempDir dir;
  testsupport::ScopedHome home(dir.path());
  Disks d = MakeDisks(dir);
  const std::string lock = d.root + ".WRITELOCK";
  const std::string notice = "\n-----------\nWarning:\nIt appears that a previous instance of Pelnix\nhas exited "
                             "abnormally without removing lock file\n" +
                             lock + ".  It will be\nremoved automatically.\n-----------\n\n";
  testsupport::WriteFile(lock, LocalLine(DeadPid()));
  RunResult r = RunProgram({kBin, "-q", "-p", d.root});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, notice);
  EXPECT_EQ(LockFiles(d.root), std::vector<std::string>{});

  // A writer takes the file over and names itself in it.
  testsupport::WriteFile(lock, LocalLine(DeadPid()));
  HeldExport ex({d.root, "1", "/dev/nbd0"}, dir);
  ASSERT_TRUE(ex.held());
  EXPECT_EQ(ReadFile(lock), LocalLine(ex.parent()));
  EXPECT_EQ(ex.Err(), notice);
  kill(ex.parent(), SIGINT);
  EXPECT_EQ(ex.WaitParent(), 0);
  EXPECT_EQ(LockFiles(d.root), std::vector<std::string>{});
}

// How a held export is ended.
enum class End { kSigint, kSigusr1, kChildGone, kDisconnect };

struct ExportCase {
  const char* what;
  std::vector<std::string> options;
  bool chain;  // export the child disk
  End end;
  int status;
};

TEST(Locks, ExportHoldsItsLocksUntilItEnds) {
  const ExportCase cases[] = {
      {"SIGINT", {}, false, End::kSigint, 0},
      {"SIGUSR1 under -q", {"-q"}, false, End::kSigusr1, 0},
      {"read-only, SIGINT", {"-r"}, false, End::kSigint, 0},
      {"chain, SIGINT", {}, true, End::kSigint, 0},
      {"chain, read-only, child gone", {"-r"}, true, End::kChildGone, 1},
      {"disconnect", {}, false, End::kDisconnect, 1},
      {"chain, disconnect", {}, true, End::kDisconnect, 1},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testsupport::ScopedHome home(dir.path());
    Disks d = MakeDisks(dir);
    const bool readOnly = std::find(c.options.begin(), c.options.end(), "-r") != c.options.end();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {c.chain ? d.child : d.root, "1", "/dev/nbd0"});
    HeldExport ex(args, dir);
    ASSERT_TRUE(ex.held()) << ex.Err();

    const std::string mine = LocalLine(ex.parent());
    if (c.chain) {
      EXPECT_EQ(ReadFile(d.child + (readOnly ? ".READLOCK" : ".WRITELOCK")), mine);
      EXPECT_EQ(LockFiles(d.child), std::vector<std::string>{readOnly ? "child.cow.READLOCK" : "child.cow.WRITELOCK"});
    }
    const bool rootWritten = !c.chain && !readOnly;
    EXPECT_EQ(ReadFile(d.root + (rootWritten ? ".WRITELOCK" : ".READLOCK")), mine);
    EXPECT_EQ(LockFiles(d.root), std::vector<std::string>{rootWritten ? "root.cow.WRITELOCK" : "root.cow.READLOCK"});

    std::string expectErr;
    switch (c.end) {
      case End::kSigint:
        kill(ex.parent(), SIGINT);
        break;
      case End::kSigusr1:
        kill(ex.parent(), SIGUSR1);
        break;
      case End::kChildGone:
        ex.KillChild();
        expectErr = "Warning: Communication failure\n";
        break;
      case End::kDisconnect: {
        // A local port that is free: the one a fresh listening socket got.
        uint16_t localPort = 0;
        testsupport::ListenOnLoopback(&localPort);
        ASSERT_NE(localPort, 0);
        ASSERT_TRUE(ex.AnnouncePort(localPort));
        NbdTestClient client(ex.Port(), testsupport::kHangMs, "127.0.0.1", localPort);
        ASSERT_TRUE(client.connected());
        uint32_t size = 0;
        ASSERT_TRUE(client.Handshake(&size));
        EXPECT_EQ(size, 10000u);
        std::vector<uint8_t> data;
        EXPECT_EQ(client.Read(0, 4096, &data), 0);
        ASSERT_TRUE(client.SendRequest(testsupport::kNbdCmdDisconnect, 1, 0, 0));
        break;
      }
    }
    EXPECT_EQ(ex.WaitParent(), c.status);
    EXPECT_EQ(ex.Err(), expectErr);
    EXPECT_EQ(LockFiles(d.root), std::vector<std::string>{});
    EXPECT_EQ(LockFiles(d.child), std::vector<std::string>{});
  }
}

TEST(Locks, ReaderLeavesTheOtherReadersInTheList) {
  TempDir dir;
  testsupport::ScopedHome home(dir.path());
  Disks d = MakeDisks(dir);
  LiveProcess other;
  const std::string list = d.root + ".READLOCK";
  testsupport::WriteFile(list, LocalLine(other.pid()));
  HeldExport ex({"-q", "-r", d.root, "1", "/dev/nbd0"}, dir);
  ASSERT_TRUE(ex.held()) << ex.Err();
  EXPECT_EQ(ReadFile(list), LocalLine(other.pid()) + LocalLine(ex.parent()));
  kill(ex.parent(), SIGUSR1);
  EXPECT_EQ(ex.WaitParent(), 0);
  EXPECT_EQ(ReadFile(list), LocalLine(other.pid()));
  EXPECT_EQ(LockFiles(d.root), std::vector<std::string>{"root.cow.READLOCK"});
}

// A termination signal while the lock step waits at its hint: the parent of
// the chain is locked already, though its open is not over; the lock goes.
TEST(Locks, TerminationSignalAtTheLockHintReleasesTheLocksTakenSoFar) {
  TempDir dir;
  testsupport::ScopedHome home(dir.path());
  Disks d = MakeDisks(dir);
  LiveProcess holder;
  testsupport::WriteFile(d.child + ".WRITELOCK", LocalLine(holder.pid()));
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string out = dir.File("out");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(kBin.c_str(), kBin.c_str(), d.child.c_str(), "1", "/dev/nbd0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // Waits until the hint asks for its answer, with the parent locked.
  const bool asked =
      testsupport::WaitUntil([&] { return ReadFile(out).find("Please choose a number") != std::string::npos; });
  ASSERT_TRUE(asked) << ReadFile(out);
  EXPECT_EQ(ReadFile(d.root + ".READLOCK"), LocalLine(pid));
  kill(pid, SIGINT);
  EXPECT_EQ(mappertest::Reap(pid), 0) << ReadFile(out);
  close(in[1]);
  EXPECT_EQ(LockFiles(d.root), std::vector<std::string>{});
  EXPECT_EQ(LockFiles(d.child), std::vector<std::string>{"child.cow.WRITELOCK"});
  EXPECT_EQ(ReadFile(d.child + ".WRITELOCK"), LocalLine(holder.pid()));
}

// The child that fails to open the device ends before the parent; the
// parent's lock is untouched until the parent gives it back (a release by
// the child would make the parent's own release fail and say so).
TEST(Locks, ChildThatFailsLeavesTheParentsLockToTheParent) {
  TempDir dir;
  testsupport::ScopedHome home(dir.path());
  Disks d = MakeDisks(dir);
  for (const char* mode : {"-q", "-r"}) {
    SCOPED_TRACE(mode);
    std::string device = dir.File("nbd-missing");
    RunResult r = RunProgram({kBin, mode, d.child, "1", device});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Warning: Unable to open the network block device " + device + "\n");
    EXPECT_EQ(LockFiles(d.root), std::vector<std::string>{});
    EXPECT_EQ(LockFiles(d.child), std::vector<std::string>{});
  }
}

}  // namespace
