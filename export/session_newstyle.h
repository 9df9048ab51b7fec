// One fixed-newstyle connection's request phase, after the negotiation:
// reads, writes and zeroing at any alignment, flushes and FUA, block status
// of base:allocation, and structured replies where the client asked for
// them. The session decodes each request, runs it through the request
// module (export/request.h) and encodes its answer. Requests are answered in order, each reply complete before the
// next request is read; the session holds at most one request's data
// (kNewstyleMaxPayload) and its own scratch for partial sectors while it
// serves, and at most kNewstyleKeptBuffer of each between requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "export/nbd_wire.h"
#include "export/request.h"

class Export;
class Transport;

// Reads and writes are at most this long (zeroing and block status may
// name any length); the negotiation announces it as the largest block.
inline constexpr uint32_t kNewstyleMaxPayload = 32u << 20;
inline constexpr uint32_t kNewstylePreferredBlock = 4096;
// What a session's buffers keep between requests: a request larger than
// this has its room allocated for it and given back once it is answered,
// so an idle connection costs little whatever it asked before. Clients'
// usual requests (2 MiB and less) fit and reuse the kept room.
inline constexpr size_t kNewstyleKeptBuffer = 4u << 20;

// The transmission flags of an export: flush and FUA always, zeroing when
// writable, and CAN_MULTI_CONN when `multiConn` (several clients may be
// connected at once; they share the disk's lock and its flushes).
uint16_t NewstyleSession_Flags(bool readOnly, bool multiConn);

// One line "pelnix-disk: ..." on standard error, written by one call so
// that lines of several threads never mix.
void NewstyleSession_Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class NewstyleSession {
 public:
  // Both borrowed for the session's life. `structured`: structured replies
  // were negotiated; `baseAllocation`: and base:allocation was selected;
  // `allocationDepth`: and qemu:allocation-depth.
  NewstyleSession(Export* ex, Transport* transport, bool structured, bool baseAllocation,
                  bool allocationDepth = false);

  // With a name of the client (borrowed): every failed request is logged
  // as one line naming it.
  void SetLogName(const std::string* client) { logName_ = client; }

  // Serves requests until the client disconnects, the stream ends or fails,
  // or a request has a wrong magic number.
  void Serve();

  // Serves one request; false when the session must end.
  bool ServeOne();

  // The bytes the session's buffers hold (their capacity).
  size_t heldBytes() const { return buf_.capacity() + scratch_.capacity(); }

 private:
  bool ServeRequest();
  void GiveBackLargeBuffers();
  bool SimpleReply(uint32_t error, size_t dataLen);
  bool Chunk(uint16_t type, const uint8_t* payload, size_t len, bool done = true);
  bool DataChunk(uint64_t offset, uint32_t len);
  bool Error(int err, const char* message);
  bool Done();
  bool Reply(const Request& req, const RequestAnswer& answer);
  bool BlockStatusChunk(uint32_t context, const std::vector<BackendStatus>& status, bool done);
  bool Skip(uint64_t len);

  Export* ex_;
  Transport* transport_;
  bool structured_;
  bool baseAllocation_;
  bool allocationDepth_;
  const std::string* logName_ = nullptr;
  NbdRequest request_{};  // the request being answered, for the log
  uint8_t handle_[8] = {};
  std::vector<uint8_t> buf_;      // reply header room, then a request's data
  std::vector<uint8_t> scratch_;  // partial sectors (Backend_*Bytes)
};
