// A test client for the export server: it speaks the greeting and the NBD
// request and reply records over a real loopback socket, byte for byte as
// the kernel's driver does, written independently of the server's own
// definitions. Every wait has a timeout, so a server that stops answering
// fails the test instead of hanging it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace testsupport {

inline constexpr uint32_t kNbdRequestMagic = 0x25609513;
inline constexpr uint32_t kNbdReplyMagic = 0x67446698;
inline constexpr uint32_t kNbdReplyFailed = 0xFFFFFFFF;
inline constexpr uint32_t kNbdCmdRead = 0;
inline constexpr uint32_t kNbdCmdWrite = 1;
inline constexpr uint32_t kNbdCmdDisconnect = 2;
inline constexpr uint32_t kNbdCmdFlush = 3;
inline constexpr uint32_t kNbdCmdFlagFua = 1u << 16;  // in the type word
inline constexpr char kGreeting[] = "Pelnix virtual disk converter\n";
inline constexpr size_t kGreetingLen = 30;

// A listening socket on 127.0.0.1 at a port the system picks (free even
// when tests run in parallel). Sets *port; invalid on failure.
UniqueFd ListenOnLoopback(uint16_t* port);

// The 28 bytes of one request record, numbers big-endian.
std::string EncodeRequest(uint32_t type, uint64_t handle, uint64_t from, uint32_t len,
                          uint32_t magic = kNbdRequestMagic);

struct NbdReply {
  uint32_t magic = 0;
  uint32_t error = 0;
  uint64_t handle = 0;
  std::vector<uint8_t> data;  // filled only for a successful read reply
};

class NbdTestClient {
 public:
  // Connects to 127.0.0.1:port, from `localAddr`:`localPort` when an address
  // is given; connected() tells whether it worked.
  explicit NbdTestClient(uint16_t port, int timeoutMs = kHangMs, const char* localAddr = nullptr,
                         uint16_t localPort = 0);
  // Bound to `localAddr` on a port the system picks and not connected yet,
  // so that localPort() can be told before Connect() is called; the test
  // then owns that port number (no other socket takes it meanwhile).
  struct Unconnected {};
  NbdTestClient(Unconnected, uint16_t port, const char* localAddr, int timeoutMs = kHangMs);
  bool Connect();

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  uint16_t localPort() const;

  // Client side of the greeting: reads the server's 30 bytes (stored in
  // *greeting when given), answers with `answer`, reads the size word.
  bool Handshake(uint32_t* sizeSectors, const std::string& answer = std::string(kGreeting, kGreetingLen),
                 std::string* greeting = nullptr);

  // Exactly `count` bytes within the timeout; false on timeout, end of
  // stream or error.
  bool SendRaw(const void* buf, size_t count);
  bool RecvRaw(void* buf, size_t count);

  // One 28-byte request record (numbers converted to big-endian), followed
  // by `data` when it is not empty.
  bool SendRequest(uint32_t type, uint64_t handle, uint64_t from, uint32_t len,
                   const std::vector<uint8_t>& data = {}, uint32_t magic = kNbdRequestMagic);

  // One 16-byte reply; a successful one is followed by `dataLen` bytes.
  bool ReadReply(NbdReply* reply, uint32_t dataLen);

  // Round trips. They answer the reply's error field (0 success), or -1 when
  // the exchange itself failed or the reply's magic or handle was wrong.
  int64_t Read(uint64_t from, uint32_t len, std::vector<uint8_t>* data);
  // `flags` are or-ed into the type word (kNbdCmdFlagFua).
  int64_t Write(uint64_t from, const std::vector<uint8_t>& data, uint32_t flags = 0);
  // A request of `type` that carries no data and expects none back.
  int64_t Command(uint32_t type, uint64_t from = 0, uint32_t len = 0);
  int64_t Flush() { return Command(kNbdCmdFlush); }

  // True when the server ends the stream (closes or resets it) without
  // sending another byte within the timeout.
  bool SeesEndOfStream();

  void Close() { fd_.reset(); }

 private:
  bool WaitFor(short events);
  bool SendFlags(const void* buf, size_t count, int flags);
  // One request and its reply without data; the reply's error field or -1.
  int64_t RoundTrip(uint32_t type, uint64_t from, uint32_t len, const std::vector<uint8_t>& data);

  UniqueFd fd_;
  int timeoutMs_;
  uint16_t port_ = 0;
  uint64_t nextHandle_ = 0x1122334455660000;
};

}  // namespace testsupport
