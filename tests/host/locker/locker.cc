// pelnix-locker: takes and gives back reader and writer locks of a file
// through the host library, for the multi-process and multi-host lock tests
// (and for running the same tests by hand, over NFS for instance).
//
// Usage: pelnix-locker [-s NAME=VALUE]... [--pid N] COMMAND ARGS
//
//   -s NAME=VALUE  a setting for this process: host.useFlock (true/false),
//                  host.FSSupportLocking1..3 (a number, 0x... allowed),
//                  tmpDirectory (a string); and fake.diskremote=true, which
//                  makes statfs answer NFS for every path, so that files on
//                  a local file system are locked as remote ones are
//   --pid N        first fork until this process has process id N (in a
//                  fresh PID namespace, where ids count up from 2)
//
// Commands (a lock result is printed as 1 held, 0 held by others, -1 error):
//   try read|write FILE    lock, print the result, unlock at once
//   hold read|write FILE   lock, print the result and the lock base name
//                          ("1 BASE"), wait until standard input ends, then
//                          unlock and print the unlock result
//   cleanup FILE           reader lock and unlock, then writer lock and
//                          unlock: clears what dead processes of this host
//                          left behind; prints the four results
//   torture FILE LOG HOLDS WORKERS KILLS SEED
//                          WORKERS processes take reader and writer locks
//                          of FILE in rounds (a round picks reader or
//                          writer at random and tries again until it
//                          holds); the driver SIGKILLs KILLS of them, spread
//                          over the first two thirds of the WORKERS * HOLDS
//                          holds they owe, and starts a new worker for
//                          each. Once every worker there has held HOLDS
//                          times, it prints "done", lets them go on until
//                          standard input ends (lockers of another host may
//                          need this host's leftovers recovered), then
//                          stops them. The run is counted, not timed: only
//                          a cap of minutes (a real hang) ends it early, with
//                          "hung", an X record and status 1. Every event is
//                          appended to LOG, one line each: "E R|W HOST PID"
//                          holding, "L R|W HOST PID" about to give back,
//                          "k HOST PID" stopped for good (written while the
//                          process is stopped, before its SIGKILL),
//                          "S HOST PID ID" a stale-lock notice, "B HOST PID"
//                          a guard still busy after its ten attempts,
//                          "X HOST PID TEXT" an error (a wrong lock file
//                          content, a failed unlock, any other lock error,
//                          the cap reached). With WORKERS 0 the process
//                          itself is the one worker (so that --pid gives the
//                          locker that id), KILLS must be 0, and it ends
//                          after HOLDS holds.
// Exit status 0 unless the command line is wrong (2) or a lock operation of
// try, hold or cleanup answered -1 (1).
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

int g_log = -1;

const char* HostTag() {
  const char* host = Hostinfo_HostName();
  return host != nullptr ? host : "-";
}

void LogLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogLine(const char* fmt, ...) {
  if (g_log < 0) return;
  char buf[1200];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  // One write per record: O_APPEND keeps records whole and in order.
  if (write(g_log, buf, len) < 0) perror("log");
}

// Text on one line, for a log record.
std::string OneLine(const char* text) {
  std::string s = text;
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

void Post(MsgSeverity severity, const char* id, const char* text) {
  fprintf(stderr, "locker %d: post %d %s: %s\n", getpid(), static_cast<int>(severity), id ? id : "-", text);
  if (id != nullptr && (strcmp(id, "msg.hostPosix.staleLock") == 0 || strcmp(id, "msg.hostPosix.staleReader") == 0 ||
                        strcmp(id, "msg.hostPosix.removemultilock") == 0)) {
    LogLine("S %s %d %s\n", HostTag(), getpid(), id);
  }
}
char* GetFileName(const char*) { return nullptr; }
int Question(const MsgButton*, const char*) { return 0; }
void Progress(const char*, int) {}
int Hint(const char*, int, bool* showAgain) {
  *showAgain = true;
  return 0;
}

int StatfsSaysNfs(const char* path, struct statfs* st) {
  const int rc = Syscall_Defaults().statfs(path, st);
  if (rc == 0) st->f_type = NFS_SUPER_MAGIC;
  return rc;
}

bool ApplySetting(const char* arg) {
  const char* eq = strchr(arg, '=');
  if (eq == nullptr) return false;
  std::string name(arg, static_cast<size_t>(eq - arg));
  const char* value = eq + 1;
  const bool on = strcmp(value, "true") == 0 || strcmp(value, "yes") == 0 || strcmp(value, "1") == 0;
  if (name == "fake.diskremote") {
    if (on) g_sys.statfs = StatfsSaysNfs;
  } else if (name == "host.useFlock") {
    Config_SetBool(on, "%s", name.c_str());
  } else if (name.rfind("host.FSSupportLocking", 0) == 0) {
    Config_SetLong(static_cast<int>(strtol(value, nullptr, 0)), "%s", name.c_str());
  } else if (name == "tmpDirectory") {
    Config_SetString(value, "%s", name.c_str());
  } else {
    return false;
  }
  return true;
}

// Forks until a child has process id `want`; that child returns, every
// other process ends here. Inside a fresh PID namespace ids count up, so
// this ends after at most `want` forks (ns_last_pid, when writable, makes
// it one).
void BecomePid(int want) {
  for (int tries = 0; tries < 1 << 16; ++tries) {
    if (getpid() == want) return;
    if (FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "w")) {
      fprintf(f, "%d", want - 1);
      fclose(f);
    }
    pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      if (getpid() == want) return;
      _exit(0);
    }
    int status = 0;
    if (child == want) {
      waitpid(child, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    waitpid(child, &status, 0);
  }
  fprintf(stderr, "locker: could not become process %d\n", want);
  _exit(2);
}

void ShowPending(const char* what) {
  if (Msg_HasPending()) fprintf(stderr, "locker %d: %s: %s", getpid(), what, Msg_PendingText());
  Msg_Reset();
}

double Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SleepMicros(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string ReadSmallFile(const std::string& path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// This process's line as the lock files of `base` carry it.
std::string MyLine(bool remote) {
  char line[1000];
  Hostinfo_LockId(line, sizeof line);
  if (!remote) {
    line[10] = '\n';
    line[11] = '\0';
  }
  return line;
}

// Checks, while holding, that the lock files name this process.
void CheckHolding(const std::string& base, bool forRead, bool remote) {
  if (base.empty()) return;  // flock mode
  std::string mine = MyLine(remote);
  if (forRead) {
    std::string list = ReadSmallFile(base + ".READLOCK");
    if (list.find(mine) == std::string::npos) {
      LogLine("X %s %d reader line missing from %s.READLOCK\n", HostTag(), getpid(), base.c_str());
    }
  } else {
    std::string lock = ReadSmallFile(base + ".WRITELOCK");
    if (lock != mine) {
      LogLine("X %s %d %s.WRITELOCK holds '%s'\n", HostTag(), getpid(), base.c_str(), OneLine(lock.c_str()).c_str());
    }
  }
}

// How long a torture may take before it counts as hung. A run here takes
// a second or two; minutes allow for a slow, loaded machine.
constexpr double kHangSeconds = 240;

// What the workers of one torture share with their driver, in memory
// mapped before the forks: the holds of all of them, by which the driver
// places its kills (the work done, not the clock), and the holds of the
// worker now in each slot, by which it sees every quota met.
struct Tally {
  std::atomic<int>* counts = nullptr;  // [0] all holds, [1 + i] slot i's
  std::atomic<int>& total() const { return counts[0]; }
  std::atomic<int>& slot(int i) const { return counts[1 + i]; }
};
Tally g_tally;

// Workers go on until the driver closes the write end of this pipe, which
// it does only after its last kill (so that every planned kill finds its
// victim alive) and once every quota is met. Until then a worker keeps
// its host's leftovers recovered for the lockers of another host.
int g_stopRead = -1, g_stopWrite = -1;

bool Stopped() {
  if (g_stopRead < 0) return false;
  char c;
  return !(read(g_stopRead, &c, 1) < 0 && errno == EAGAIN);
}

// One worker in `slot` (-1: alone, without a driver): rounds of one lock
// each, a round trying again until it holds, until it is stopped (alone:
// until `quota` holds), or the hang cap at `giveUp`.
[[noreturn]] void Worker(const char* file, int slot, int quota, double giveUp, unsigned seed, bool remote) {
  std::mt19937 rng(seed);
  int held = 0;
  while (slot >= 0 ? !Stopped() : held < quota) {
    const bool forRead = rng() % 10 < 4;
    const char* kind = forRead ? "R" : "W";
    int rc = 0;
    while (rc != 1 && (slot < 0 || !Stopped())) {
      if (Now() > giveUp) {
        LogLine("X %s %d %d holds after %.0f seconds\n", HostTag(), getpid(), held, kHangSeconds);
        _exit(1);
      }
      char base[1000];
      rc = HostPosix_Lock(file, forRead, base, sizeof base);
      if (rc == 1) {
        LogLine("E %s %s %d\n", kind, HostTag(), getpid());
        if (slot >= 0) {
          g_tally.total().fetch_add(1);
          g_tally.slot(slot).fetch_add(1);
        }
        CheckHolding(base, forRead, remote);
        SleepMicros(static_cast<long>(rng() % 2000));
        CheckHolding(base, forRead, remote);
        LogLine("L %s %s %d\n", kind, HostTag(), getpid());
        // A reader unlock waits for the guard like a lock; one that found
        // it busy throughout tries again (its line meanwhile keeps writers
        // out).
        while (HostPosix_Unlock(file, forRead, nullptr, 0) != 1) {
          bool busy = strstr(Msg_PendingText(), "Cannot obtain lock") != nullptr;
          if (busy) {
            LogLine("B %s %d\n", HostTag(), getpid());
          } else {
            LogLine("X %s %d unlock: %s\n", HostTag(), getpid(), OneLine(Msg_PendingText()).c_str());
          }
          Msg_Reset();
          if (!busy) break;
        }
        ++held;
      } else if (rc < 0) {
        // A guard held past the ten attempts is contention, not a fault.
        if (strstr(Msg_PendingText(), "Cannot obtain lock") != nullptr) {
          LogLine("B %s %d\n", HostTag(), getpid());
        } else {
          LogLine("X %s %d lock: %s\n", HostTag(), getpid(), OneLine(Msg_PendingText()).c_str());
        }
      }
      Msg_Reset();
      SleepMicros(10000 + static_cast<long>(rng() % 30000));
    }
  }
  _exit(0);
}

pid_t StartWorker(const char* file, int slot, int quota, double giveUp, unsigned seed, bool remote) {
  g_tally.slot(slot).store(0);
  pid_t pid = fork();
  if (pid == 0) {
    close(g_stopWrite);
    Worker(file, slot, quota, giveUp, seed, remote);
  }
  return pid;
}

// Waits for every worker; at `giveUp` the ones still there (stuck in a
// system call, say) are killed. The number that failed or were killed.
int FinishWorkers(const std::vector<pid_t>& live, double giveUp) {
  int failed = 0;
  for (pid_t pid : live) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && Now() < giveUp) SleepMicros(10000);
    if (got != pid) {
      LogLine("X %s %d worker %d still running after %.0f seconds\n", HostTag(), getpid(), pid, kHangSeconds);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

// Waits until `reached` answers true or the cap at `giveUp`; false then,
// with an X record saying what was not reached.
bool AwaitTally(const std::function<bool()>& reached, double giveUp, const char* what) {
  while (!reached()) {
    if (Now() >= giveUp) {
      LogLine("X %s %d %d holds after %.0f seconds, %s not reached\n", HostTag(), getpid(), g_tally.total().load(),
              kHangSeconds, what);
      return false;
    }
    SleepMicros(1000);
  }
  return true;
}

int Torture(const char* file, const char* logPath, int quota, int workers, int kills, unsigned seed) {
  g_log = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_log < 0) {
    perror(logPath);
    return 2;
  }
  bool remote = Hostinfo_IsRemote(file);
  const double giveUp = Now() + kHangSeconds;
  if (workers == 0) {
    if (kills != 0) return 2;
    Worker(file, -1, quota, giveUp, seed, remote);
  }
  if (workers < 0) return 2;
  const size_t counts = 1 + static_cast<size_t>(workers);
  void* shared = mmap(nullptr, counts * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int stopPipe[2];
  if (shared == MAP_FAILED || pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("torture");
    return 2;
  }
  g_tally.counts = static_cast<std::atomic<int>*>(shared);
  for (size_t i = 0; i < counts; ++i) new (&g_tally.counts[i]) std::atomic<int>(0);
  g_stopRead = stopPipe[0];
  g_stopWrite = stopPipe[1];
  std::mt19937 rng(seed);
  std::vector<pid_t> live;
  for (int i = 0; i < workers; ++i) live.push_back(StartWorker(file, i, quota, giveUp, seed + static_cast<unsigned>(i), remote));
  // Kills are spread evenly over the first two thirds of the holds the
  // workers owe, each at a random point of its slot, then a random pause
  // so that it lands anywhere in a lock or unlock.
  const double span = static_cast<double>(workers) * quota * 2 / 3;
  bool ok = true;
  for (int k = 0; k < kills; ++k) {
    const double at = span * (k + static_cast<double>(rng() % 1000) / 1000.0) / kills;
    ok = AwaitTally([at] { return g_tally.total().load() >= at; }, giveUp, "a kill");
    if (!ok) break;
    SleepMicros(static_cast<long>(rng() % 5000));
    size_t victim = rng() % live.size();
    pid_t pid = live[victim];
    int status = 0;
    // Stopped first, so that the record is written when the process can do
    // nothing more; its locks stay held (it is alive) until the SIGKILL.
    if (kill(pid, SIGSTOP) != 0 || waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
      waitpid(pid, &status, WNOHANG);
    } else {
      LogLine("k %s %d\n", HostTag(), pid);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    live[victim] = StartWorker(file, static_cast<int>(victim), quota, giveUp,
                               seed + 1000U + static_cast<unsigned>(k), remote);
  }
  // Every worker now there has made its quota: then "done", and the workers
  // go on until standard input ends, so that lockers of another host find
  // this host's leftovers recovered until they are done too.
  ok = ok && AwaitTally(
                 [workers, quota] {
                   for (int i = 0; i < workers; ++i) {
                     if (g_tally.slot(i).load() < quota) return false;
                   }
                   return true;
                 },
                 giveUp, "every quota");
  printf("%s\n", ok ? "done" : "hung");
  fflush(stdout);
  if (ok) {
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
  }
  close(g_stopWrite);
  int failed = FinishWorkers(live, (ok ? Now() + kHangSeconds : giveUp) + 10);
  close(g_log);
  return ok && failed == 0 ? 0 : 1;
}

int Usage() {
  fprintf(stderr,
          "usage: pelnix-locker [-s NAME=VALUE]... [--pid N] try|hold read|write FILE\n"
          "       pelnix-locker [-s NAME=VALUE]... [--pid N] cleanup FILE\n"
          "       pelnix-locker [-s NAME=VALUE]... [--pid N] torture FILE LOG HOLDS WORKERS KILLS SEED\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  MsgCallbacks callbacks = {Post, GetFileName, Question, Progress, Hint};
  Msg_SetCallbacks(&callbacks);
  int i = 1;
  int wantPid = 0;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      if (!ApplySetting(argv[++i])) return Usage();
    } else if (strcmp(argv[i], "--pid") == 0 && i + 1 < argc) {
      wantPid = atoi(argv[++i]);
    } else {
      break;
    }
  }
  if (i >= argc) return Usage();
  if (wantPid > 0) BecomePid(wantPid);
  std::string cmd = argv[i++];
  int rest = argc - i;
  if ((cmd == "try" || cmd == "hold") && rest == 2) {
    bool forRead = strcmp(argv[i], "read") == 0;
    if (!forRead && strcmp(argv[i], "write") != 0) return Usage();
    const char* file = argv[i + 1];
    char base[1000];
    int rc = HostPosix_Lock(file, forRead, base, sizeof base);
    ShowPending("lock");
    if (cmd == "try") {
      printf("%d\n", rc);
    } else {
      printf("%d %s\n", rc, base);
      fflush(stdout);
      char buf[256];
      while (read(0, buf, sizeof buf) > 0) {
      }
    }
    int un = 1;
    if (rc == 1) {
      un = HostPosix_Unlock(file, forRead, nullptr, 0);
      ShowPending("unlock");
      if (cmd == "hold") printf("%d\n", un);
    }
    return rc < 0 || un < 0 ? 1 : 0;
  }
  if (cmd == "cleanup" && rest == 1) {
    const char* file = argv[i];
    int bad = 0;
    for (int forRead = 1; forRead >= 0; --forRead) {
      int rc = HostPosix_Lock(file, forRead, nullptr, 0);
      ShowPending("lock");
      int un = rc == 1 ? HostPosix_Unlock(file, forRead, nullptr, 0) : 0;
      ShowPending("unlock");
      printf("%d %d\n", rc, un);
      bad += rc < 0 || un < 0;
    }
    return bad ? 1 : 0;
  }
  if (cmd == "torture" && rest == 6) {
    return Torture(argv[i], argv[i + 1], atoi(argv[i + 2]), atoi(argv[i + 3]), atoi(argv[i + 4]),
                   static_cast<unsigned>(strtoul(argv[i + 5], nullptr, 0)));
  }
  return Usage();
}
