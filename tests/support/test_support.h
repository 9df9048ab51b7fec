// Shared helpers for the tests: temporary directories, running the real
// binaries with captured output, the names a directory holds, and lock
// files as other processes leave them.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// In a child just forked: runs `argv` (argv[0] is the program path) in its
// place, or ends the child with status 127 when that fails.
[[noreturn]] void ExecOrExit(const std::vector<std::string>& argv);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Everything a descriptor yields until end of stream (or an error).
std::string ReadAll(int fd);

// Whether `path` exists (without following a link).
bool Exists(const std::string& path);

// The size of the file `path` (a link followed), or -1 when there is none.
off_t FileSize(const std::string& path);

// The names in `dir` other than ".", ".." and those in `except`, sorted:
// what an operation left behind. A directory that cannot be read answers
// one name that says so.
std::vector<std::string> Names(const std::string& dir, const std::vector<std::string>& except = {});

// A process id that no process has now: a child that has ended and been
// reaped (ids are not reused for a long time on a quiet machine).
pid_t DeadPid();

// A lock-id line as a holder on this host writes it ("%10d\n").
std::string LocalLine(pid_t pid);

// Writes `content` to `path` with mode 0444, as a lock file is written.
void WriteLockFile(const std::string& path, const std::string& content);

// The names beside `disk` that begin with its name and a dot, sorted: its
// lock files and temporaries.
std::vector<std::string> LockFiles(const std::string& disk);

// The longest lock file that is read.
constexpr size_t kLockFileBound = 256 * 1024;

// Something other than a lock file planted at a lock file's name, and the
// refusal it meets (after "Lock file NAME ").
struct LockFileKind {
  const char* what;
  // Makes the thing at `name`; `target` is a free name it may use as well.
  // False when it could not.
  std::function<bool(const std::string& name, const std::string& target)> make;
  const char* why;
};

// A fifo, a link to an endless device, a directory, a link to a real lock
// file, and a file of whole lines that is longer than kLockFileBound.
const std::vector<LockFileKind>& LockFileKinds();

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
