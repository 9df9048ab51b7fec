// Running a piece of a test in a capped child process.
#include "tests/support/capped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

// Resident pages of process `pid` ("self" for this one), or -1.
long ResidentMiB(const std::string& pid) {
  FILE* f = std::fopen(("/proc/" + pid + "/statm").c_str(), "r");
  if (f == nullptr) return -1;
  long size = 0, resident = -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

double Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

CappedResult RunCapped(const std::function<void(int reportFd)>& body, int seconds, long maxGrowthMiB) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const long limit = ResidentMiB("self") + maxGrowthMiB;
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    body(report[1]);
    _exit(0);
  }
  close(report[1]);
  CappedResult r;
  const double end = Now() + seconds;
  bool open = true;
  int status = 0;
  // Ends when the child has ended and its report is read, or at the cap.
  for (;;) {
    if (open) {
      pollfd p = {report[0], POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = read(report[0], buf, sizeof buf);
        if (n > 0) r.reported.append(buf, static_cast<size_t>(n));
        if (n == 0) open = false;
      }
    } else {
      struct timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    r.grew = ResidentMiB(std::to_string(pid)) > limit;
    r.hung = !r.grew && Now() > end;
    if (r.grew || r.hung) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  // What a child that ended left in the pipe.
  char buf[4096];
  ssize_t n;
  while (open && (n = read(report[0], buf, sizeof buf)) > 0) r.reported.append(buf, static_cast<size_t>(n));
  close(report[0]);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string CappedTrouble(const CappedResult& r) {
  if (r.hung) return "still running at the cap: it blocked";
  if (r.grew) return "killed after its memory grew without bound";
  return "";
}

}  // namespace testsupport
