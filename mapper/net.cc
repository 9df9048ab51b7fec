// Socket helpers. Every opening helper closes its socket before it answers a
// negative code, so a caller that moves on (the port search tries the next
// port) leaks nothing.
#include "mapper/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "export/transport.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

sockaddr_in Ipv4Address(in_addr_t host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = host;
  return addr;
}

int NetSocketPort(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return -1;
  return ntohs(addr.sin_port);
}

// Binds to any local address and a port the system picks (port 0); the
// port is fixed from then on, before any connect.
bool NetBindAnyPort(int fd) {
  const sockaddr_in local = Ipv4Address(htonl(INADDR_ANY));
  return g_sys.bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// The remote address from host and port text: 0, -2 (host) or -3 (port).
int NetRemoteAddress(sockaddr_in* remote, const char* host, const char* port) {
  *remote = Ipv4Address(0);
  if (Net_ResolveHost(remote, host) != 0) return -2;
  if (Net_ResolvePort(remote, port) != 0) return -3;
  return 0;
}

}  // namespace

int Net_ResolveHost(sockaddr_in* addr, const char* host) {
  in_addr dotted{};
  if (inet_pton(AF_INET, host, &dotted) == 1) {
    addr->sin_addr = dotted;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (g_sys.getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
  addr->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  g_sys.freeaddrinfo(found);
  return 0;
}

int Net_ResolvePort(sockaddr_in* addr, const char* port) {
  long number = std::strtol(port, nullptr, 10);
  if (number != 0) {
    addr->sin_port = htons(static_cast<uint16_t>(number));  // its low 16 bits
    return 0;
  }
  // "0" or text without leading digits names a service.
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (g_sys.getservbyname_r(port, "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) return -1;
  addr->sin_port = static_cast<in_port_t>(found->s_port);  // already in network order
  return 0;
}

int Net_Listen(const char* port) {
  UniqueFd fd(g_sys.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  int on = 1;
  if (g_sys.setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -2;
  // Loopback only: the one peer is the client on this machine.
  sockaddr_in addr = Ipv4Address(htonl(INADDR_LOOPBACK));
  if (Net_ResolvePort(&addr, port) != 0) return -3;
  if (g_sys.bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == EACCES ? -4 : -5;
  }
  if (g_sys.listen(fd.get(), 10) != 0) return -6;
  return fd.release();
}

int Net_Connect(const char* host, const char* port) {
  UniqueFd fd(g_sys.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  sockaddr_in remote{};
  if (int rc = NetRemoteAddress(&remote, host, port); rc != 0) return rc;
  if (!NetBindAnyPort(fd.get())) return -4;
  if (g_sys.connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return -5;
  return fd.release();
}

int Net_BindLocal() {
  UniqueFd fd(g_sys.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  if (!NetBindAnyPort(fd.get())) return -4;
  return fd.release();
}

int Net_ConnectBound(int fd, const char* host, const char* port) {
  sockaddr_in remote{};
  if (int rc = NetRemoteAddress(&remote, host, port); rc != 0) return rc;
  if (g_sys.connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return -5;
  return 0;
}

bool Net_ReadFully(int fd, void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    ssize_t n = g_sys.read(fd, p, count);
    if (n <= 0) return false;  // end of stream, or any error (EINTR included)
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool Net_WriteFully(int fd, const void* buf, size_t count) { return Transport_SendAll(fd, buf, count); }

uint64_t Net_Ntoh64(const uint8_t bytes[8]) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

int Net_LocalPort(int fd) { return NetSocketPort(fd, g_sys.getsockname); }
int Net_PeerPort(int fd) { return NetSocketPort(fd, g_sys.getpeername); }
