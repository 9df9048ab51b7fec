// The NBD test client.
#include "tests/support/nbd_test_client.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Copies through memcpy because `p` may point at an unaligned place in a record. The value 1 is
// stored as 00 00 00 01.
void PutBe32(uint8_t* p, uint32_t v) {
  v = htobe32(v);
  std::memcpy(p, &v, 4);
}

void PutBe64(uint8_t* p, uint64_t v) {
  v = htobe64(v);
  std::memcpy(p, &v, 8);
}

uint32_t GetBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return be32toh(v);
}

uint64_t GetBe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return be64toh(v);
}

}  // namespace

UniqueFd ListenOnLoopback(uint16_t* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 asks the system for a free port; getsockname below overwrites `addr` with the one it
  // chose.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // The order matters: the port is known only after bind, and *port is set only once each step has
  // succeeded.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 10) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return UniqueFd();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Keeps the target port for a later Connect(). If a step fails, fd_ is left invalid, which is what
// connected() reports.
NbdTestClient::NbdTestClient(Unconnected, uint16_t port, const char* localAddr, int timeoutMs)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), timeoutMs_(timeoutMs), port_(port) {
  if (!fd_.valid()) return;
  if (localAddr != nullptr) {
    sockaddr_in local = Loopback(0);
    // inet_pton fills in just the address, so the port stays 0 and the system picks it at bind.
    if (inet_pton(AF_INET, localAddr, &local.sin_addr) != 1 ||
        ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      fd_.reset();
      return;
    }
  }
  // Requests go out at once, as the kernel's driver sends them; a write's
  // data is corked behind its record (MSG_MORE), so the pair is not split
  // by Nagle's wait for the server's delayed ACK.
  int on = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Delegates with a null address so that the other constructor does not bind: a socket can be bound
// only once, and here the caller's localPort has to go into that bind.
NbdTestClient::NbdTestClient(uint16_t port, int timeoutMs, const char* localAddr, uint16_t localPort)
    : NbdTestClient(Unconnected{}, port, nullptr, timeoutMs) {
  if (!fd_.valid()) return;
  if (localAddr != nullptr) {
    sockaddr_in local = Loopback(localPort);
    if (inet_pton(AF_INET, localAddr, &local.sin_addr) != 1 ||
        ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      fd_.reset();
      return;
    }
  }
  Connect();
}

bool NbdTestClient::Connect() {
  if (!fd_.valid()) return false;
  const sockaddr_in addr = Loopback(port_);
  // A failed connect gives up the socket, and with it any bound port, so a second Connect() on
  // this object answers false at once.
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd_.reset();
  return fd_.valid();
}

uint16_t NbdTestClient::localPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// True also for a hang-up or a socket error, which poll reports unasked; the send or recv that
// follows then tells what happened. A signal restarts the wait with the full timeout.
bool NbdTestClient::WaitFor(short events) {
  pollfd p{fd_.get(), events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs_);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool NbdTestClient::SendRaw(const void* buf, size_t count) { return SendFlags(buf, count, 0); }

bool NbdTestClient::SendFlags(const void* buf, size_t count, int flags) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (count > 0) {
    // The timeout applies to each wait, not to the whole transfer: a slow peer that keeps taking
    // bytes does not fail.
    if (!WaitFor(POLLOUT)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. MSG_DONTWAIT keeps the call from blocking when the buffer cannot take
    // everything; the loop goes back to poll for the rest.
    ssize_t n = ::send(fd_.get(), p, count, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool NbdTestClient::RecvRaw(void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    if (!WaitFor(POLLIN)) return false;
    ssize_t n = ::recv(fd_.get(), p, count, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is the end of the stream. Bytes received before it stay in `buf`, though the call
    // answers false.
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// The greeting is handed out without being compared, so checking it is up to the test. *greeting
// is filled even if the later steps fail; *sizeSectors is set only on success.
bool NbdTestClient::Handshake(uint32_t* sizeSectors, const std::string& answer, std::string* greeting) {
  char got[kGreetingLen];
  if (!RecvRaw(got, sizeof got)) return false;
  if (greeting != nullptr) greeting->assign(got, sizeof got);
  uint8_t size[4];
  if (!SendRaw(answer.data(), answer.size()) || !RecvRaw(size, sizeof size)) return false;
  *sizeSectors = GetBe32(size);
  return true;
}

// Fields lie at bytes 0, 4, 8, 16 and 24, 28 bytes together. They are written one by one, so no
// struct padding can get in.
std::string EncodeRequest(uint32_t type, uint64_t handle, uint64_t from, uint32_t len, uint32_t magic) {
  uint8_t req[28];
  PutBe32(req, magic);
  PutBe32(req + 4, type);
  PutBe64(req + 8, handle);
  PutBe64(req + 16, from);
  PutBe32(req + 24, len);
  return std::string(reinterpret_cast<const char*>(req), sizeof req);
}

bool NbdTestClient::SendRequest(uint32_t type, uint64_t handle, uint64_t from, uint32_t len,
                                const std::vector<uint8_t>& data, uint32_t magic) {
  const std::string req = EncodeRequest(type, handle, from, len, magic);
  // MSG_MORE is set only when data follows, as otherwise the kernel could hold the lone record
  // back. With empty data SendRaw has a count of 0 and succeeds without touching the socket.
  return SendFlags(req.data(), req.size(), data.empty() ? 0 : MSG_MORE) && SendRaw(data.data(), data.size());
}

bool NbdTestClient::ReadReply(NbdReply* reply, uint32_t dataLen) {
  uint8_t rec[16];
  if (!RecvRaw(rec, sizeof rec)) return false;
  reply->magic = GetBe32(rec);
  reply->error = GetBe32(rec + 4);
  reply->handle = GetBe64(rec + 8);
  reply->data.clear();
  // A failed reply has no data behind it; waiting for `dataLen` bytes here would run into the
  // timeout.
  if (reply->error != 0 || dataLen == 0) return true;
  reply->data.resize(dataLen);
  return RecvRaw(reply->data.data(), dataLen);
}

int64_t NbdTestClient::Read(uint64_t from, uint32_t len, std::vector<uint8_t>* data) {
  const uint64_t handle = nextHandle_++;
  NbdReply reply;
  if (!SendRequest(kNbdCmdRead, handle, from, len) || !ReadReply(&reply, len)) return -1;
  // A fresh handle per request exposes a reply that belongs to another one. *data is left alone in
  // this case.
  if (reply.magic != kNbdReplyMagic || reply.handle != handle) return -1;
  if (data != nullptr) *data = std::move(reply.data);
  // The 64-bit result keeps the two kinds of failure apart: an error field of 0xFFFFFFFF comes
  // back as 4294967295, not as -1.
  return reply.error;
}

int64_t NbdTestClient::Write(uint64_t from, const std::vector<uint8_t>& data, uint32_t flags) {
  // The command sits in the low bits and flags above it: 1 | 1 << 16 gives the type word 0x10001.
  return RoundTrip(kNbdCmdWrite | flags, from, static_cast<uint32_t>(data.size()), data);
}

int64_t NbdTestClient::Command(uint32_t type, uint64_t from, uint32_t len) { return RoundTrip(type, from, len, {}); }

int64_t NbdTestClient::RoundTrip(uint32_t type, uint64_t from, uint32_t len, const std::vector<uint8_t>& data) {
  const uint64_t handle = nextHandle_++;
  NbdReply reply;
  if (!SendRequest(type, handle, from, len, data) || !ReadReply(&reply, 0)) return -1;
  if (reply.magic != kNbdReplyMagic || reply.handle != handle) return -1;
  return reply.error;
}

bool NbdTestClient::SeesEndOfStream() {
  // A silent but open connection ends in the timeout and is not an end of stream.
  if (!WaitFor(POLLIN)) return false;
  uint8_t byte;
  ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
  // A reset counts too, since a peer that closes with unread input may send one instead of an
  // orderly end. If a byte was there, it has been consumed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace testsupport
