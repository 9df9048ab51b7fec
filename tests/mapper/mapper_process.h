// Helpers for the tests that run the real pelnix-mapper: a small disk with
// a partition table, and starting, watching and reaping the process.
#pragma once

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/cow_builder.h"
#include "tests/support/mbr.h"
#include "tests/support/test_support.h"

namespace mappertest {

// A 100 x 16 x 63 root disk: Linux at 63, an extended partition whose one
// logical partition lives in a grain of its own, and swap.
inline std::string MakeDisk(const testsupport::TempDir& dir) {
  using testsupport::DescriptionSector;
  const std::string mbr = DescriptionSector({{0x83, 63, 10000}, {0x05, 20000, 40000}, {0x82, 70000, 30000}});
  const std::string ebr = DescriptionSector({{0x83, 63, 20000}});
  testsupport::CowBuilder root = testsupport::CowBuilder::Root(100, 16, 63);
  root.Store(0, mbr).Store(20000, ebr);
  std::string name = dir.File("disk.cow");
  root.WriteTo(name);
  return name;
}

struct StartOptions {
  bool traced = false;            // stopped by ptrace at its exec, for the caller to drive
  std::vector<int> closedFds;     // standard descriptors left closed instead of redirected
  std::string input = "/dev/null";  // standard input
};

// Starts the binary with output to files; the caller signals and reaps it.
inline pid_t Start(const std::vector<std::string>& args, const std::string& outFile, const std::string& errFile,
                   const StartOptions& opt = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(opt.input.c_str(), O_RDONLY);
    const int from[3] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) dup2(from[fd], fd);
    for (int fd : {in, out, err}) {
      if (fd > 2) close(fd);
    }
    for (int fd : opt.closedFds) close(fd);
    if (opt.traced) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    testsupport::ExecOrExit(args);
  }
  return pid;
}

// Waits until the process sleeps in a system call (state S); false when it
// has not after testsupport::kHangMs.
inline bool WaitUntilBlocked(pid_t pid) {
  return testsupport::WaitUntil([pid] {
    std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  });
}

// The exit status (128 + signal when killed), or -1 when the process did
// not end within testsupport::kHangMs and was killed.
inline int Reap(pid_t pid) {
  int status = 0;
  if (testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// An export started under ptrace and held at its fork: the parent stopped
// right after creating the child, the child stopped before its first
// instruction, so a test can change the world between the fork and the
// child's connect. Call it where the traced processes' real parent can reap
// them: the process that started the binary, made a child subreaper so
// that the orphaned child comes back to it.
struct HeldFork {
  pid_t parent = -1;
  pid_t child = -1;
};

// Runs the traced process `pid` (from Start with `traced`) up to its fork.
inline bool RunToFork(pid_t pid, HeldFork* held) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;  // at the exec
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEFORK)) != 0) return false;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t{signal})) != 0) return false;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) break;
    signal = WSTOPSIG(status);  // passed on
  }
  unsigned long child = 0;
  if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) != 0) return false;
  held->parent = pid;
  held->child = static_cast<pid_t>(child);
  // The new child starts in a stop of its own, which must be seen first.
  return waitpid(held->child, &status, __WALL) == held->child && WIFSTOPPED(status);
}

// Runs the traced process `pid` (from Start with `traced`) until it enters
// its first system call numbered `nr` and holds it there. Signals it gets
// meanwhile are passed on.
inline bool RunStoppedToSyscall(pid_t pid, long nr);
inline bool RunToSyscall(pid_t pid, long nr) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;  // at the exec
  return RunStoppedToSyscall(pid, nr);
}

// The same for a traced process already seen stopped (a child held at the
// fork by RunToFork).
inline bool RunStoppedToSyscall(pid_t pid, long nr) {
  int status = 0;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0) return false;
  int signal = 0;
  bool entering = true;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(intptr_t{signal})) != 0) return false;
    if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return false;
    signal = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);
      continue;
    }
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    if (entering && static_cast<long>(regs.orig_rax) == nr) return true;
    entering = !entering;
  }
}

// Lets a held process run on, untraced.
inline void Release(pid_t pid) { ptrace(PTRACE_DETACH, pid, nullptr, nullptr); }

}  // namespace mappertest
