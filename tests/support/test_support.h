// Shared helpers for the tests: temporary directories and running the real
// binary with captured output.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// What pelnix-mapper prints first unless quiet.
inline const std::string kMapperBanner =
    "\n\n-------------------------------------------------------------------\n"
    "Pelnix for Linux - Virtual Hard Disk to Network Block Device mapper\n"
    "Version: DEVEL $Name: build-199 $\n"
    "Built by the Pelnix disk tools developers\n"
    "-------------------------------------------------------------------\n\n";

// A fresh directory under TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// HOME names `dir` while the object lives (for this process and the programs
// it starts), so that nothing a test does reads or writes the user's own
// configuration; the old value comes back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& dir);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  bool had_;
  std::string saved_;
};

struct RunResult {
  int status;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) with `input` on standard input,
// capturing standard output and error.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Everything a descriptor yields until end of stream (or an error).
std::string ReadAll(int fd);

// How long a test waits for something that is bound to happen (a process
// to start, to block, to end, a line to arrive) before it calls that a
// hang. Far more than any of that takes on a loaded machine with one or
// two processors: a wait ends at its event, so a slow machine only waits
// longer, and the cap ends a test only when the event never comes.
constexpr int kHangMs = 60000;

// Asks `done` every 10 ms until it answers true (then true) or `timeoutMs`
// have passed (then false).
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kHangMs);

// A pseudo-terminal for a program's standard input or error: the program
// opens slave() as a file; the test writes answers into master() and reads
// what the program wrote there. Closed on destruction.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

// What a descriptor yields until `want` has arrived, the stream ends, or
// nothing has come for `timeoutMs`.
std::string ReadUntil(int fd, const std::string& want, int timeoutMs = kHangMs);

}  // namespace testsupport
