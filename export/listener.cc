// Opening the listening sockets of a server.
#include "export/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/syscall.h"

namespace {

// The first descriptor socket activation hands over, and the most this
// server takes.
constexpr int kFirstActivatedFd = 3;
// With descriptors counted from 3, this cap makes 66 the highest one that Listener_Activated will
// look at.
constexpr long kMostActivatedFds = 64;

// Pending connections the kernel holds for a server that is busy: enough
// for a burst of clients; more wait in their connect.
constexpr int kBacklog = 128;

// Answers false in every case, so a caller can store the reason and leave with one return
// statement. The error number comes in as an argument because a cleanup call may have changed
// errno by then.
bool Fail(std::string* why, const std::string& what, int err) {
  *why = what + ": " + std::strerror(err);
  return false;
}

// True when a server answers at the UNIX socket `addr`.
bool SomeoneListens(const sockaddr_un& addr) {
  UniqueFd probe(g_sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  return g_sys.connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

bool Listener_OpenUnix(const std::string& path, std::vector<UniqueFd>* out, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below also takes the terminating NUL: a 108-byte
  // sun_path holds a name of at most 107 bytes.
  if (path.size() >= sizeof addr.sun_path) {
    *why = "the socket name " + path + " is longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat sb;
  // lstat looks at the name itself, so a symbolic link is refused as a non-socket even when it
  // points to a socket. When lstat fails, nothing is removed and bind below reports whatever is
  // wrong with the path.
  if (g_sys.lstat(path.c_str(), &sb) == 0) {
    if (!S_ISSOCK(sb.st_mode)) {
      *why = path + " exists and is not a socket";
      return false;
    }
    // This has to come before the unlink, which would take the name away from a running server and
    // leave it unreachable for new clients.
    if (SomeoneListens(addr)) {
      *why = "a server already listens on " + path;
      return false;
    }
    // ENOENT means the file went away after the lstat, which leaves the name just as free as a
    // successful unlink.
    if (g_sys.unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(why, "cannot remove the old socket " + path, errno);
  }
  UniqueFd fd(g_sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(why, "cannot make a socket", errno);
  // bind makes the file with the mode the umask leaves: 0600 from the start.
  // No other thread runs yet, so the process-wide mask is ours for the call.
  const mode_t old = g_sys.umask(0177);
  const int bound = g_sys.bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept before umask runs, so that the message below reports the error of bind and not that of a
  // later call.
  const int bindErr = errno;
  // Restored before the result of bind is checked, so the failure path gets the old mask back as
  // well.
  g_sys.umask(old);
  if (bound != 0) return Fail(why, "cannot bind the socket " + path, bindErr);
  if (g_sys.listen(fd.get(), kBacklog) != 0) {
    // The unlink that follows may overwrite errno. It is needed because bind has already created
    // the file, which would otherwise stay behind with nobody listening.
    const int err = errno;
    g_sys.unlink(path.c_str());
    return Fail(why, "cannot listen on " + path, err);
  }
  out->push_back(std::move(fd));
  return true;
}

bool Listener_OpenTcp(const std::string& bind, const std::string& port, std::vector<UniqueFd>* out,
                      std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV makes `port` a number in text form: a service name such as "http" fails here
  // instead of being looked up.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = g_sys.getaddrinfo(bind.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    *why = "cannot resolve " + bind + ": " + gai_strerror(rc);
    return false;
  }
  // *out may already hold sockets from earlier calls, so success is judged by growth: with one
  // socket before and still one after, this call has failed.
  const size_t before = out->size();
  std::string lastWhy;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(g_sys.socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      lastWhy = std::string("cannot make a socket: ") + std::strerror(errno);
      // One address that fails does not end the loop, so a host lacking one address family can
      // still listen on the other.
      continue;
    }
    int on = 1;
    (void)g_sys.setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 socket takes IPv6 only, so that "::" and "0.0.0.0" of one name
    // can both be bound.
    if (ai->ai_family == AF_INET6) (void)g_sys.setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (g_sys.bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      lastWhy = "cannot bind " + bind + " port " + port + ": " + std::strerror(errno);
      continue;
    }
    if (g_sys.listen(fd.get(), kBacklog) != 0) {
      lastWhy = "cannot listen on " + bind + " port " + port + ": " + std::strerror(errno);
      continue;
    }
    out->push_back(std::move(fd));
  }
  g_sys.freeaddrinfo(list);
  // A single opened socket is enough, and the failures of the other addresses are then dropped.
  // Otherwise *why gets the last failure, since each one replaces the one before.
  if (out->size() > before) return true;
  *why = lastWhy.empty() ? "no address to listen on for " + bind : lastWhy;
  return false;
}

void Listener_RemoveUnix(const std::string& path) {
  struct stat sb;
  // The type is checked again because something else may have taken the name since. A missing file
  // is no error, and the result of unlink is not reported.
  if (g_sys.lstat(path.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode)) g_sys.unlink(path.c_str());
}

int Listener_Activated(std::vector<UniqueFd>* out, std::string* why) {
  const char* pidText = g_sys.getenv("LISTEN_PID");
  const char* fdsText = g_sys.getenv("LISTEN_FDS");
  char* end = nullptr;
  const long pid = pidText != nullptr ? std::strtol(pidText, &end, 10) : 0;
  const bool ours = pidText != nullptr && end != pidText && *end == '\0' && pid == g_sys.getpid();
  // Copied, and the process id compared, before the variables are removed, since unsetenv may
  // invalidate the pointers getenv returned.
  const std::string count = fdsText != nullptr ? fdsText : "";
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) (void)g_sys.unsetenv(name);
  if (!ours) return 0;
  const long n = std::strtol(count.c_str(), &end, 10);
  // The empty test is needed because strtol consumes nothing from "" and leaves `end` at the
  // terminator, which looks like a full parse. "3x" stops at the x and is refused, and a number
  // too big for a long becomes LONG_MAX, which is over the limit.
  if (count.empty() || *end != '\0' || n < 1 || n > kMostActivatedFds) {
    *why = "socket activation: LISTEN_FDS is not a count of sockets from 1 to " + std::to_string(kMostActivatedFds) +
           ": \"" + count.substr(0, 32) + "\"";
    return -1;
  }
  for (int fd = kFirstActivatedFd; fd < kFirstActivatedFd + n; ++fd) {
    struct stat sb;
    int listening = 0, type = 0;
    socklen_t len = sizeof listening, typeLen = sizeof type;
    // SO_ACCEPTCONN is nonzero only after listen, so a connected or merely bound socket is
    // refused, and SO_TYPE rules out listening sockets that are not streams, such as
    // SOCK_SEQPACKET.
    if (g_sys.fstat(fd, &sb) != 0 || !S_ISSOCK(sb.st_mode) ||
        g_sys.getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0 ||
        g_sys.getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM) {
      *why = "socket activation: descriptor " + std::to_string(fd) + " is not a listening stream socket";
      return -1;
    }
    (void)g_sys.fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Descriptors are adopted one at a time: if three are announced and 5 is bad, 3 and 4 are
    // already in *out when -1 is returned.
    out->emplace_back(fd);
  }
  return 1;
}
