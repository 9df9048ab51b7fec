// Locks between processes and between hosts, with the locker program:
// torture on one host with processes killed at random points, two hosts
// (UTS and PID namespaces of their own) on one directory, and two lockers
// of the same process id on two hosts.
//
// Every locker appends its events to one log (O_APPEND, one write per
// record); the replay below checks from it alone that no writer ever
// overlapped a reader or another writer and that every lock a killed
// process held was recovered later.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

using hosttest::RemoteLine;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::string kLocker = PELNIX_LOCKER_BIN;

// Longer than a torture's own cap of four minutes, after which it says
// "hung": a torture is counted, never timed, and ends by its count.
constexpr int kTortureMs = 300000;

// What a log says once replayed.
struct Replay {
  std::vector<std::string> faults;  // overlaps, unrecovered locks, X records
  int holds = 0;                    // E records
  int writers = 0;                  // E W records
  int kills = 0;                    // k records
  int killedHolding = 0;            // k records of a process that held a lock
  int staleNotices = 0;             // S records
  int busy = 0;                     // B records
  std::set<std::string> hosts;      // host names seen in E records
  std::set<std::string> holders;    // "host pid" of every E record
};

Replay ReplayLog(const std::string& text) {
  Replay r;
  std::map<std::string, char> held;  // "host pid" -> 'R' or 'W'
  std::vector<size_t> awaitingWriter;  // indexes of kills of holders
  std::istringstream in(text);
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    std::istringstream f(line);
    std::string ev, a, b, c;
    f >> ev >> a >> b >> c;
    auto fault = [&](const std::string& what) { r.faults.push_back("record " + std::to_string(n + 1) + " '" + line + "': " + what); };
    if (ev == "E" || ev == "L") {
      char kind = a.empty() ? '?' : a[0];
      std::string who = b + " " + c;
      if (ev == "E") {
        ++r.holds;
        r.hosts.insert(b);
        r.holders.insert(who);
        bool writer = false;
        for (auto& [k, v] : held) writer = writer || v == 'W';
        if (kind == 'W' && !held.empty()) fault("a writer entered while " + std::to_string(held.size()) + " held");
        if (kind == 'R' && writer) fault("a reader entered while a writer held");
        if (held.count(who)) fault("entered twice");
        held[who] = kind;
        if (kind == 'W') {
          ++r.writers;
          awaitingWriter.clear();
        }
      } else {
        if (held.count(who) == 0 || held[who] != kind) fault("left without holding");
        held.erase(who);
      }
    } else if (ev == "k") {
      ++r.kills;
      std::string who = a + " " + b;
      if (held.erase(who)) {
        ++r.killedHolding;
        awaitingWriter.push_back(n);
      }
    } else if (ev == "S") {
      ++r.staleNotices;
    } else if (ev == "B") {
      ++r.busy;
    } else if (ev == "X") {
      fault("error");
    } else {
      fault("unknown record");
    }
  }
  // A writer after the kill shows that the dead holder's lock, writer lock
  // or reader line alike, was recovered: no writer gets in past either.
  for (size_t n : awaitingWriter) r.faults.push_back("the lock of the process killed at record " + std::to_string(n + 1) + " was never recovered");
  for (auto& [who, kind] : held) r.faults.push_back(who + " still held " + kind + " at the end");
  return r;
}

std::string Faults(const Replay& r) {
  std::string s;
  for (size_t i = 0; i < r.faults.size() && i < 20; ++i) s += r.faults[i] + "\n";
  return s;
}

// A process started with its standard input a pipe and its output in a
// file; ended by its caller.
struct Spawned {
  pid_t pid = -1;
  int stdinFd = -1;
  std::string outPath;

  // Waits (up to `timeoutMs`) for a first line of output.
  std::string FirstLine(int timeoutMs = testsupport::kHangMs) const {
    std::string out;
    if (!testsupport::WaitUntil([&] { return (out = ReadFile(outPath)).find('\n') != std::string::npos; }, timeoutMs)) {
      return "<no output>";
    }
    return out.substr(0, out.find('\n'));
  }
  // Closes standard input and waits; the exit status, or 128 + signal.
  int Finish() {
    if (stdinFd >= 0) close(stdinFd);
    stdinFd = -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Ends it with SIGKILL. Its standard input stays open: a locker that saw
  // it end before the kill reached it would give its lock back.
  int Kill() {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return 128 + SIGKILL;
  }
  ~Spawned() {
    if (stdinFd >= 0) close(stdinFd);
  }
};

Spawned Spawn(const std::vector<std::string>& argv, const std::string& outPath) {
  int fds[2];
  // Close-on-exec, so that a process spawned later does not keep this
  // one's standard input open.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[0]);
  return Spawned{pid, fds[1], outPath};
}

class LockersTest : public hosttest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    disk_ = File("disk");
    WriteFile(disk_, "disk");
    long type = hosttest::FsType(Dir());
    admit_ = "host.FSSupportLocking3=" + std::to_string(type);
  }

  // The locker's command line on this host.
  std::vector<std::string> Locker(std::vector<std::string> args, std::vector<std::string> settings = {}) const {
    std::vector<std::string> argv = {kLocker, "-s", admit_};
    for (const std::string& s : settings) {
      argv.push_back("-s");
      argv.push_back(s);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The same on host `name` (the whole host ends with the unshare process): a UTS and PID namespace of its own, whose
  // resolver knows `name` (a private /etc/hosts in its mount namespace),
  // with lock files carrying host names.
  std::vector<std::string> OnHost(const std::string& name, std::vector<std::string> args) {
    std::string hosts = side_.File("hosts." + name);
    WriteFile(hosts, "127.0.0.1 localhost\n127.0.1.1 " + name + "\n");
    std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
                                     "hostname \"$1\" && mount --bind \"$2\" /etc/hosts && shift 2 && exec \"$@\"",
                                     "sh", name, hosts};
    for (const std::string& a : Locker(args, {"fake.diskremote=true"})) argv.push_back(a);
    return argv;
  }

  std::string Out(const std::string& name) const { return side_.File(name + ".out"); }
  std::string LogPath() const { return side_.File("log"); }

  TempDir side_;  // logs and outputs, outside the locked directory
  std::string disk_;
  std::string admit_;
};

TEST_F(LockersTest, TortureOnOneHostWithKilledLockers) {
  // 16 workers of 20 holds each, however long that takes.
  RunResult run = RunProgram(Locker({"torture", disk_, LogPath(), "20", "16", "14", "1234"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  Replay r = ReplayLog(ReadFile(LogPath()));
  EXPECT_TRUE(r.faults.empty()) << Faults(r);
  EXPECT_GE(r.holds, 16 * 20);
  EXPECT_GT(r.writers, 5);
  EXPECT_EQ(r.kills, 14);
  // What the dead left (their reader lines, a writer lock, the guard, a
  // temporary or B.TMP) goes with one more reader and writer round.
  RunResult clean = RunProgram(Locker({"cleanup", disk_}));
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "1 1\n1 1\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
  RecordProperty("holds", r.holds);
  RecordProperty("killedHolding", r.killedHolding);
  RecordProperty("staleNotices", r.staleNotices);
}

// Processes of the same host in a new namespace get new ids, so every
// locker is given an id of its own (--pid): a lock of a dead locker then
// names a process that does not exist on its host, as after a real death.
TEST_F(LockersTest, WriterOfAnotherHostExcludesAndIsNeverJudgedStale) {
  Spawned holder = Spawn(OnHost("hosta", {"--pid", "50", "hold", "write", disk_}), Out("a"));
  ASSERT_EQ(holder.FirstLine(), "1 " + disk_);
  const std::string lock = File("disk.WRITELOCK");
  ASSERT_EQ(ReadFile(lock), RemoteLine(50, "hosta"));
  auto tryOn = [&](const std::string& host, const char* pid, const char* kind) {
    return RunProgram(OnHost(host, {"--pid", pid, "try", kind, disk_})).out;
  };
  EXPECT_EQ(tryOn("hostb", "60", "read"), "0\n");
  EXPECT_EQ(tryOn("hostb", "60", "write"), "0\n");
  // The holder dies without giving its lock back. Host b cannot see that:
  // the lock stays, untouched, and still excludes.
  holder.Kill();
  EXPECT_EQ(tryOn("hostb", "61", "read"), "0\n");
  EXPECT_EQ(tryOn("hostb", "61", "write"), "0\n");
  EXPECT_EQ(ReadFile(lock), RemoteLine(50, "hosta"));
  // Host a's next locker finds process 50 gone and takes the file.
  EXPECT_EQ(tryOn("hosta", "70", "write"), "1\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

TEST_F(LockersTest, ReadersOfAnotherHostStayListedAndExcludeWriters) {
  // Readers of the same process id on two hosts are two readers.
  Spawned a = Spawn(OnHost("hosta", {"--pid", "40", "hold", "read", disk_}), Out("a"));
  ASSERT_EQ(a.FirstLine(), "1 " + disk_);
  Spawned b = Spawn(OnHost("hostb", {"--pid", "40", "hold", "read", disk_}), Out("b"));
  ASSERT_EQ(b.FirstLine(), "1 " + disk_);
  const std::string list = File("disk.READLOCK");
  EXPECT_EQ(ReadFile(list), RemoteLine(40, "hosta") + RemoteLine(40, "hostb"));
  auto tryOn = [&](const std::string& host, const char* pid, const char* kind) {
    return RunProgram(OnHost(host, {"--pid", pid, "try", kind, disk_})).out;
  };
  EXPECT_EQ(tryOn("hostb", "41", "write"), "0\n");
  a.Kill();
  // Host a's reader is dead, but no process of host b can tell.
  EXPECT_EQ(tryOn("hostb", "41", "write"), "0\n");
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_EQ(ReadFile(Out("b")), "1 " + disk_ + "\n1\n");
  EXPECT_EQ(ReadFile(list), RemoteLine(40, "hosta"));
  // On host a the dead reader counts as gone: a writer gets in, and the
  // next reader's unlock drops the dead line.
  EXPECT_EQ(tryOn("hosta", "42", "write"), "1\n");
  EXPECT_EQ(ReadFile(list), RemoteLine(40, "hosta"));
  EXPECT_EQ(tryOn("hosta", "43", "read"), "1\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

TEST_F(LockersTest, TortureOnTwoHostsWithKilledLockers) {
  Spawned a = Spawn(OnHost("hosta", {"torture", disk_, LogPath(), "20", "8", "6", "11"}), Out("a"));
  Spawned b = Spawn(OnHost("hostb", {"torture", disk_, LogPath(), "20", "8", "6", "22"}), Out("b"));
  // Each host's workers keep its own leftovers recovered until both are
  // done: only then may they stop.
  EXPECT_EQ(a.FirstLine(kTortureMs), "done");
  EXPECT_EQ(b.FirstLine(kTortureMs), "done");
  EXPECT_EQ(a.Finish(), 0);
  EXPECT_EQ(b.Finish(), 0);
  Replay r = ReplayLog(ReadFile(LogPath()));
  EXPECT_TRUE(r.faults.empty()) << Faults(r);
  EXPECT_EQ(r.hosts, (std::set<std::string>{"hosta", "hostb"}));
  EXPECT_EQ(r.kills, 12);
  EXPECT_GE(r.holds, 2 * 8 * 20);
  EXPECT_GT(r.writers, 3);
  // Only a host's own lockers can clear what its dead left, and one host's
  // leftovers (the guard, a writer lock) can keep the other out until
  // then: two rounds of both hosts clear everything.
  for (int round = 0; round < 2; ++round) {
    for (const char* host : {"hosta", "hostb"}) {
      RunResult clean = RunProgram(OnHost(host, {"--pid", "30000", "cleanup", disk_}));
      if (round == 1) {
        EXPECT_EQ(clean.out, "1 1\n1 1\n") << host << ": " << clean.err;
      }
    }
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

// Two lockers with the same process id on two hosts compete for one file:
// their private temporaries must not meet.
TEST_F(LockersTest, SameProcessIdOnTwoHosts) {
  Spawned a = Spawn(OnHost("hosta", {"--pid", "77", "torture", disk_, LogPath(), "60", "0", "0", "5"}), Out("a"));
  Spawned b = Spawn(OnHost("hostb", {"--pid", "77", "torture", disk_, LogPath(), "60", "0", "0", "6"}), Out("b"));
  EXPECT_EQ(a.Finish(), 0);
  EXPECT_EQ(b.Finish(), 0);
  Replay r = ReplayLog(ReadFile(LogPath()));
  // Each holder checked, while it held, that the lock files name it.
  EXPECT_TRUE(r.faults.empty()) << Faults(r);
  EXPECT_EQ(r.holders, (std::set<std::string>{"hosta 77", "hostb 77"}));
  EXPECT_GE(r.holds, 2 * 60);
  // Neither judged the other's lock stale. (A guard busy past its ten
  // attempts, a B record, is only contention: a loaded machine can keep
  // its holder off the processor that long.)
  EXPECT_EQ(r.staleNotices, 0);
  RecordProperty("busy", r.busy);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

}  // namespace
