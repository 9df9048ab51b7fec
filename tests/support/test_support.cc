// Shared helpers for the tests.
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

// Gives tests the surroundings of the code under test: directories, child programs with captured
// output, terminals and planted lock files. The objects among them undo their setup in their
// destructors, so leaving the scope cleans up. Waits for an event take a timeout; running a
// program takes none and lasts until the child has closed its outputs and ended. The lock files
// are built in steps: a reaped child's id becomes a line, and lines become a read-only file.
TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelnix-test.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports failure through `ec` instead of throwing a filesystem
  // error out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome(const std::string& dir) {
  const char* home = std::getenv("HOME");
  // Kept apart from the value, so that an unset HOME is unset again rather than left as an empty
  // string.
  had_ = home != nullptr;
  if (had_) saved_ = home;
  setenv("HOME", dir.c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (had_) {
    setenv("HOME", saved_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must not keep in[1]: while it held that write end itself, its standard input would
    // never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    ExecOrExit(argv);
  }
  // The parent drops the child's ends. With its own copy of out[1] or err[1] open, the reads below
  // would never see end of file and the loop would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed input and drain both outputs together so no pipe fills up.
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  RunResult r{};
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen || in[1] >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // poll ignores an entry whose descriptor is negative and gives it no events; in[1] relies on
    // the same once it is set to -1.
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    if (poll(fds, 3, -1) < 0) continue;
    char buf[4096];
    // Any event counts, not just POLLIN: a hangup with nothing left to read has to reach read,
    // whose 0 closes this stream.
    if (outOpen && fds[0].revents) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) outOpen = false; else r.out.append(buf, size_t(n));
    }
    if (errOpen && fds[1].revents) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n <= 0) errOpen = false; else r.err.append(buf, size_t(n));
    }
    if (in[1] >= 0 && fds[2].revents) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if (n <= 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

void ExecOrExit(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // _exit, unlike exit, neither runs the exit handlers nor flushes the stdio buffers that the
  // child inherited from the test process.
  _exit(127);
}

std::string ReadAll(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  return all;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  // Measured on the clock rather than counted in polls, so that the cap
  // stays what it says however long each question takes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Asked before the clock is looked at, so even a timeout of 0 gets one answer.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadUntil(int fd, const std::string& want, int timeoutMs) {
  std::string got;
  // Searches all that has arrived, so a match split over two reads is found. The result may run on
  // past `want`.
  while (got.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh for each chunk; it bounds the silence, not the whole wait.
    if (poll(&p, 1, timeoutMs) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat sb {};
  return lstat(path.c_str(), &sb) == 0;
}

off_t FileSize(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

std::vector<std::string> Names(const std::string& dir, const std::vector<std::string>& except) {
  DIR* d = opendir(dir.c_str());
  // An unreadable directory thus never passes for an empty one in a comparison.
  if (d == nullptr) return {"<cannot read " + dir + ">"};
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || std::find(except.begin(), except.end(), n) != except.end()) continue;
    names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Until it is reaped, an ended child stays a zombie and its id still counts as in use.
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string LocalLine(pid_t pid) {
  char line[32];
  // Process 1234 gives six spaces, 1234 and a newline: 11 bytes.
  std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(pid));
  return line;
}

void WriteLockFile(const std::string& path, const std::string& content) {
  // An earlier lock file is read-only and could refuse an ordinary user's write; a link here would
  // send the write to its target.
  unlink(path.c_str());
  WriteFile(path, content);
  chmod(path.c_str(), 0444);
}

std::vector<std::string> LockFiles(const std::string& disk) {
  const size_t slash = disk.rfind('/');
  const std::string dir = disk.substr(0, slash);
  // For "/t/a.disk" the directory is "/t" and the prefix "a.disk.", so the disk itself is not
  // listed.
  const std::string prefix = disk.substr(slash + 1) + ".";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<LockFileKind>& LockFileKinds() {
  static const std::vector<LockFileKind> kinds = {
      {"fifo", [](const std::string& n, const std::string&) { return mkfifo(n.c_str(), 0644) == 0; },
       "is not a regular file."},
      {"link to /dev/zero", [](const std::string& n, const std::string&) { return symlink("/dev/zero", n.c_str()) == 0; },
       "is not a regular file."},
      {"directory", [](const std::string& n, const std::string&) { return mkdir(n.c_str(), 0755) == 0; },
       "is not a regular file."},
      {"link to a lock file",
       [](const std::string& n, const std::string& target) {
         // The target is a well-formed lock file, so only the link is out of order.
         WriteLockFile(target, LocalLine(DeadPid()));
         return symlink(target.c_str(), n.c_str()) == 0;
       },
       "is not a regular file."},
      {"oversized file",
       [](const std::string& n, const std::string&) {
         // Whole lines of a dead process, so that only the length is wrong.
         const std::string line = LocalLine(DeadPid());
         // Lines of 11 bytes pass the bound of 262144 at the 23832nd, with 262152 bytes.
         std::string all;
         while (all.size() <= kLockFileBound) all += line;
         WriteLockFile(n, all);
         return FileSize(n) == static_cast<off_t>(all.size());
       },
       "is larger than 262144 bytes."},
  };
  return kinds;
}

Pty::Pty() {
  int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname(fd) == nullptr) {
    close(fd);
    // master_ is still -1 here, so ok() answers false and the destructor closes nothing.
    return;
  }
  slave_ = ptsname(fd);
  master_ = fd;
}

Pty::~Pty() {
  if (master_ >= 0) close(master_);
}

}  // namespace testsupport
