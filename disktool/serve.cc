// pelnix-disk serve: opens the disk with the lock its mode needs, lists its
// exports (the whole disk and each partition), listens, and serves each
// client in a thread of its own until the end (the last client left, or
// SIGINT or SIGTERM). The disk is closed, its locks given back, the socket
// and the pid file removed before the process ends.
//
// It listens where the options say, on the sockets systemd's socket
// activation handed over, or (--run) on a socket in a private directory
// for one command it starts, whose end (SIGCHLD, read with the signals
// that end the server) ends the server with the command's exit status.
//
// The termination signals are blocked from the start and read through a
// signalfd by the accept loop, so a signal never interrupts a disk call or
// leaves a lock behind: it ends the loop, which lets every client have the
// replies of the requests it sent (those read after are answered that the
// server shuts down), then shuts every connection down and waits for its
// thread.
#include "disktool/serve.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "disklib/disk_failure.h"
#include "disklib/rawimage.h"
#include "disktool/snapshot.h"
#include "export/connection.h"
#include "export/listener.h"
#include "export/partitions.h"
#include "export/server_loop.h"
#include "export/session_newstyle.h"
#include "export/tls/tls_session.h"
#include "host/hostinfo.h"
#include "msg/msg.h"
#include "platform/fileio.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

// Partitions a disk may list as exports: far more than a PC table holds in
// practice, and few enough to list in one reply burst.
constexpr size_t kMaxPartitions = 128;

// A client's whole negotiation (TLS handshake included) must be over this
// long after its connection was taken, so one that says nothing, or
// trickles its bytes, gives its place back. PELNIX_NEGOTIATION_SECONDS
// sets another time (1 to 3600 seconds).
constexpr int kNegotiationSeconds = 10;

// At SIGINT, SIGTERM or SIGHUP, what clients in their request phase have to
// take the replies of the requests they sent and leave.
constexpr int kEndGraceMs = 3000;

int NegotiationMs() {
  const char* text = g_sys.getenv("PELNIX_NEGOTIATION_SECONDS");
  if (text != nullptr) {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && seconds >= 1 && seconds <= 3600) return static_cast<int>(seconds) * 1000;
  }
  return kNegotiationSeconds * 1000;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "pelnix-disk: %s\n", what.c_str());
  return 1;
}

int FailedOpen() {
  if (Msg_HasPending()) Msg_PostPending(MSG_ERROR);
  return 1;
}

struct DiskCloser {
  void operator()(DiskHandle* disk) const { disk->close(disk); }
};
using DiskPtr = std::unique_ptr<DiskHandle, DiskCloser>;

// The disk as the mode wants it: writable under the writer lock; -r under
// reader locks; --snapshot a temporary child (its file gone from the
// directory at once, and with the handle) over the disk under reader locks.
DiskPtr OpenDisk(const DiskToolOptions& opts) {
  const char* name = opts.args[0].c_str();
  const DiskToolServeOptions& s = opts.serve;
  if (opts.inFormat == "raw") {
    // -U (with -r alone) leaves the image's lock alone.
    if (s.readOnly) return DiskPtr(RawImage_Open(name, false, !opts.forceShare));
    if (!s.snapshot) return DiskPtr(RawImage_Open(name, true, true));
  }
  if (s.readOnly) return DiskPtr(Disk_Open(name, false, false));
  if (!s.snapshot) return DiskPtr(Disk_Open(name, true, true));
  DiskHandle* parent = opts.inFormat == "raw" ? RawImage_Open(name, false, true) : Disk_Open(name, false, false);
  if (parent == nullptr) return nullptr;
  return DiskPtr(DiskTool_OpenSnapshot(parent));
}

std::string Bytes(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIu64 " bytes", n);
  return buf;
}

// The whole disk, then each partition: a GPT's by its entry number, a PC
// table's as pelnix-mapper -p numbers them. A partition is served as far
// as the disk has its sectors; a GPT entry that cannot be trusted is not
// served. A table that cannot be read (damaged, a chain of extended
// partitions that loops, more entries than the bound) leaves the whole disk
// alone: what it recorded before the fault is not trusted. A client picks
// an export by its name, so no name is served twice: the whole disk named
// "1" by -x hides the partition of that number.
std::vector<ConnectionExport> ListExports(DiskHandle* disk, const DiskToolServeOptions& s) {
  std::vector<ConnectionExport> out;
  const Extent whole = Extent_OfDisk(disk);
  out.push_back({s.exportName, s.haveDescription ? s.description : "whole disk, " + Bytes(whole.count * DISK_SECTOR_SIZE),
                 whole});
  PartitionTable table;
  std::string why;
  const bool readable = PARTITION_READER_ANY.read(disk, kMaxPartitions, &table, &why);
  Msg_Reset();
  if (!readable) return out;
  auto add = [&](int number, const std::string& type, Extent x) {
    const std::string name = std::to_string(number);
    for (const ConnectionExport& e : out) {
      if (e.name == name) return;
    }
    if (x.first >= whole.count) x.count = 0;
    else if (x.count > whole.count - x.first) x.count = whole.count - x.first;
    out.push_back({name,
                   "partition " + std::to_string(number) + ", " + type + ", " + Bytes(x.count * DISK_SECTOR_SIZE),
                   x});
  };
  if (table.scheme == PartitionScheme::kGpt) {
    for (const GptPartition& p : table.gpt.partitions) {
      Extent x;
      if (!p.problem.empty() || !Gpt_Extent(p, &x)) continue;
      std::string type = Gpt_TypeName(p.type);
      if (!p.name.empty()) type += " \"" + p.name + "\"";
      add(p.number, type, x);
    }
    return out;
  }
  for (const PartitionEntry& e : table.entries) {
    char type[64];
    std::snprintf(type, sizeof type, "%s (0x%02x)", Partition_TypeName(e.rec.type), e.rec.type);
    add(e.number, type, Extent_OfPartition(e.rec));
  }
  return out;
}

bool WritePidFile(const std::string& path) {
  UniqueFd fd(g_sys.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  const std::string text = std::to_string(g_sys.getpid()) + "\n";
  return fd.valid() && Platform_WriteAll(fd.get(), text.data(), text.size()) && fd.Close() == 0;
}

// With --fork: the caller's process waits here until the server listens
// (a byte on the pipe) and ends with 0, or with 1 when the server ended
// before (it said why on standard error). The server's process answers
// with the pipe's write end to signal on.
bool ForkServer(int* readyFd, int* status) {
  int fds[2];
  if (g_sys.pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "pelnix-disk: cannot make a pipe: %s\n", std::strerror(errno));
    *status = 1;
    return false;
  }
  const pid_t pid = g_sys.fork();
  if (pid < 0) {
    std::fprintf(stderr, "pelnix-disk: cannot fork the server: %s\n", std::strerror(errno));
    *status = 1;
    return false;
  }
  if (pid == 0) {
    g_sys.close(fds[0]);
    (void)g_sys.setsid();
    *readyFd = fds[1];
    return true;
  }
  g_sys.close(fds[1]);
  char byte = 0;
  ssize_t n;
  do {
    n = g_sys.read(fds[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  g_sys.close(fds[0]);
  if (n == 1) {
    *status = 0;
  } else {
    int child = 0;
    (void)g_sys.waitpid(pid, &child, 0);
    *status = 1;
  }
  return false;
}

// The server listens: the caller of --fork may go, and the server's own
// standard descriptors let go of the caller's terminal or pipes; with -v
// its standard error stays, for the log.
void SignalReady(int readyFd, bool keepStderr = false) {
  if (readyFd < 0) return;
  const char byte = 1;
  (void)Platform_WriteAll(readyFd, &byte, 1);
  g_sys.close(readyFd);
  UniqueFd null(g_sys.open("/dev/null", O_RDWR, 0));
  if (null.valid()) {
    for (int fd = 0; fd < (keepStderr ? 2 : 3); ++fd) (void)g_sys.dup2(null.get(), fd);
  }
}

// --run: the private directory that holds the server's socket, and the
// command run with the addresses of that socket in its environment.
class Captive {
 public:
  ~Captive() {
    if (!socket_.empty()) Listener_RemoveUnix(socket_);
    if (!dir_.empty()) g_sys.rmdir(dir_.c_str());
  }

  // Makes the directory (mode 0700: no other user reaches the socket in it)
  // in $TMPDIR or /tmp. False with the reason in *why.
  bool MakeDir(std::string* why) {
    std::string templ = std::string(Hostinfo_TmpDir()) + "/pelnix-disk.XXXXXX";
    if (g_sys.mkdtemp(templ.data()) == nullptr) {
      *why = "cannot make a private directory for --run's socket: " + std::string(std::strerror(errno));
      return false;
    }
    dir_ = templ;
    return true;
  }
  std::string SocketPath() const { return dir_ + "/socket"; }
  void Listening() { socket_ = SocketPath(); }

  // Starts `cmd` by /bin/sh -c with $uri, $nbd and $socket naming the
  // export `name` on the socket (nbds+unix when the server takes TLS), and
  // the signals the server blocked unblocked again. False with the reason
  // in *why.
  bool Start(const std::string& cmd, const std::string& name, bool tls, const sigset_t& blocked, std::string* why);

  // Waits for the command and answers its exit status as a shell does
  // (128+N when signal N ended it). A command still running when the
  // server ends for another reason is sent SIGTERM first.
  int Finish();

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// The characters of a URI's path and query that stand for themselves.
std::string UriEscaped(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || std::strchr("-._~/", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool Captive::Start(const std::string& cmd, const std::string& name, bool tls, const sigset_t& blocked,
                    std::string* why) {
  const std::string path = SocketPath();
  const std::string uri = std::string(tls ? "nbds" : "nbd") + "+unix:///" + UriEscaped(name) + "?socket=" + UriEscaped(path);
  const std::string nbd = "nbd:unix:" + path + (name.empty() ? "" : ":exportname=" + name);
  // Everything the child needs is made before the fork: after it, the
  // child calls nothing but what is safe between fork and exec.
  std::vector<std::string> env = {"uri=" + uri, "nbd=" + nbd, "socket=" + path};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "uri=", 4) != 0 && std::strncmp(*e, "nbd=", 4) != 0 && std::strncmp(*e, "socket=", 7) != 0) {
      env.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "sh", dashC = "-c", command = cmd;
  char* argv[] = {sh.data(), dashC.data(), command.data(), nullptr};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  pid_ = g_sys.fork();
  if (pid_ < 0) {
    *why = std::string("cannot start --run's command: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    (void)g_sys.sigaction(SIGPIPE, &dfl, nullptr);
    (void)g_sys.pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    g_sys.execve("/bin/sh", argv, envp.data());
    static const char kNoShell[] = "pelnix-disk: cannot run /bin/sh for --run\n";
    (void)g_sys.write(2, kNoShell, sizeof kNoShell - 1);
    g_sys._exit(127);
  }
  return true;
}

int Captive::Finish() {
  int status = 0;
  pid_t got;
  while ((got = g_sys.waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) {
    (void)g_sys.kill(pid_, SIGTERM);
    while ((got = g_sys.waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  if (got < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int DiskTool_Serve(const DiskToolOptions& opts) {
  const DiskToolServeOptions& s = opts.serve;
  const pid_t parent = g_sys.getppid();
  std::string why;
  TlsCredentialsPtr tls;
  if (!s.tlsCreds.empty()) tls = Tls_LoadX509(s.tlsCreds, &why);
  if (!s.tlsPsk.empty()) tls = Tls_LoadPsk(s.tlsPsk, &why);
  if (!why.empty()) return Fail(why);

  // Sockets handed over by systemd take the place of those the options
  // name. They are handed to this process, so they are taken before
  // --fork makes another.
  std::vector<UniqueFd> listeners;
  const int activated = Listener_Activated(&listeners, &why);
  if (activated < 0) return Fail(why);
  if (activated > 0 && (!s.socketPath.empty() || !s.run.empty())) {
    return Fail("the sockets come from socket activation (LISTEN_FDS): no --socket or --run");
  }

  int readyFd = -1;
  if (s.fork) {
    int status = 0;
    if (!ForkServer(&readyFd, &status)) return status;
  }

  // Blocked in every thread from here on; the accept loop reads them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGHUP);
  // With --run, the end of the command ends the server too.
  if (!s.run.empty()) sigaddset(&endSignals, SIGCHLD);
  g_sys.pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)g_sys.sigaction(SIGPIPE, &ignore, nullptr);
  UniqueFd endFd(g_sys.signalfd(-1, &endSignals, SFD_CLOEXEC));
  if (!endFd.valid()) return Fail(std::string("cannot read signals: ") + std::strerror(errno));
  if (s.exitWithParent) {
    // The parent's end sends SIGTERM, which ends the server as any SIGTERM
    // does. A parent that ended before the request was made sends
    // nothing: the server, adopted meanwhile, sends it to itself.
    if (g_sys.prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
      return Fail(std::string("cannot follow the parent process: ") + std::strerror(errno));
    }
    if (g_sys.getppid() != parent) (void)g_sys.kill(g_sys.getpid(), SIGTERM);
  }

  // A connection gives back the buffers of a request larger than
  // kNewstyleKeptBuffer once it is answered. They are mappings of their
  // own, so that the memory goes back to the system: glibc would otherwise
  // raise its mapping threshold when the first such buffer is freed and
  // keep later ones in the heap of the thread that freed them.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kNewstyleKeptBuffer));

  // Failures of the disk's files fail the request that met them; the
  // console is never asked while serving.
  Disk_SetFailurePolicy(Disk_FailGiveUp);
  DiskPtr disk = OpenDisk(opts);
  if (disk == nullptr) return FailedOpen();
  const bool readOnly = s.readOnly || disk->write == nullptr;

  std::unique_ptr<Captive> captive;
  std::string socketPath = s.socketPath;
  if (!s.run.empty()) {
    captive = std::make_unique<Captive>();
    if (!captive->MakeDir(&why)) return Fail(why);
    socketPath = captive->SocketPath();
  }
  const bool listening = activated > 0 || (socketPath.empty() ? Listener_OpenTcp(s.bind, s.port, &listeners, &why)
                                                              : Listener_OpenUnix(socketPath, &listeners, &why));
  if (!listening) return Fail(why);
  if (captive != nullptr) captive->Listening();
  if (!s.pidFile.empty() && !WritePidFile(s.pidFile)) {
    const int err = errno;
    if (!s.socketPath.empty()) Listener_RemoveUnix(s.socketPath);
    return Fail("cannot write the pid file " + s.pidFile + ": " + std::strerror(err));
  }
  if (captive != nullptr && !captive->Start(s.run, s.exportName, tls != nullptr, endSignals, &why)) {
    if (!s.pidFile.empty()) g_sys.unlink(s.pidFile.c_str());
    return Fail(why);
  }

  const ConnectionTls tlsSlots = Tls_ConnectionSlots(tls.get());
  const std::vector<ConnectionExport> exports = ListExports(disk.get(), s);
  ConnectionServer server(disk.get(), exports, readOnly, s.shared > 1, tls != nullptr ? &tlsSlots : nullptr);
  server.SetVerbose(s.verbose);
  if (s.verbose && !s.fork) {
    const std::string where = activated > 0           ? "the sockets systemd passed"
                              : !socketPath.empty() ? "UNIX socket " + socketPath
                                                    : s.bind + " port " + s.port;
    std::string names;
    for (const ConnectionExport& e : exports) names += (names.empty() ? "\"" : ", \"") + e.name + "\"";
    NewstyleSession_Log("listening on %s%s, serving %s as export%s %s", where.c_str(), tls != nullptr ? " with TLS" : "",
                        opts.args[0].c_str(), exports.size() > 1 ? "s" : "", names.c_str());
  }
  ServerLoopConfig loop{};
  loop.listeners = &listeners;
  loop.maxClients = s.shared;
  loop.persistent = s.persistent || captive != nullptr;  // --run: until the command ends
  loop.endFd = endFd.get();
  loop.negotiationMs = NegotiationMs();
  loop.endGraceMs = kEndGraceMs;
  loop.serveClient = [](void* ctx, int fd, ServerClient* place) { static_cast<ConnectionServer*>(ctx)->Serve(fd, place); };
  loop.ctx = &server;
  SignalReady(readyFd, s.verbose);
  const ServerLoopEnd end = ServerLoop_Run(loop);
  const int acceptErr = errno;

  listeners.clear();
  if (!s.socketPath.empty()) Listener_RemoveUnix(s.socketPath);
  if (!s.pidFile.empty()) g_sys.unlink(s.pidFile.c_str());
  const int ran = captive != nullptr ? captive->Finish() : 0;
  captive.reset();
  const int flushed = Disk_Flush(disk.get());
  disk.reset();
  if (end == ServerLoopEnd::kAcceptFailed) return Fail(std::string("cannot accept connections: ") + std::strerror(acceptErr));
  if (flushed != 0) return Fail(std::string("cannot make the disk's writes stable: ") + std::strerror(flushed));
  return ran;
}

DiskHandle* DiskTool_OpenServedDisk(const DiskToolOptions& opts) { return OpenDisk(opts).release(); }

std::vector<ConnectionExport> DiskTool_ServedExports(DiskHandle* disk) { return ListExports(disk, DiskToolServeOptions{}); }

bool DiskTool_Background(int* readyFd, int* status) { return ForkServer(readyFd, status); }

void DiskTool_BackgroundReady(int readyFd) { SignalReady(readyFd); }
