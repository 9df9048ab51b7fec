// One disk served to many NBD clients (fixed newstyle): each connection
// negotiates its export, optionally upgrades to TLS, and then sends
// requests, answered in order, each reply complete before the next request
// is read. Every connection has its own buffers (at most one request's
// data); all of them reach the disk through one lock, so each request
// sees every write acknowledged before it on any connection, and a
// read-modify-write of a partial sector is never seen half done.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "export/extent.h"
#include "export/handshake_newstyle.h"

struct DiskHandle;

// The TLS a server offers, as slots: the export layer knows no TLS library.
// `accept` runs the server's handshake on the connected socket `fd` and
// answers the session, or null with the reason in *why; `read` and `write`
// move exactly `count` bytes through a session (false at its end or an
// error); `close` sends the closing alert and frees the session.
struct ConnectionTls {
  const void* ctx;
  void* (*accept)(const void* ctx, int fd, std::string* why);
  bool (*read)(void* session, void* buf, size_t count);
  bool (*write)(void* session, const void* buf, size_t count);
  void (*close)(void* session);
};

// An export: its name and description as the negotiation shows them, and
// the sectors it serves.
struct ConnectionExport {
  std::string name;
  std::string description;
  Extent extent;
};

// Requests are at most this long (reads and writes; zeroing and block
// status may name any length), and this is what NBD_INFO_BLOCK_SIZE says.
inline constexpr uint32_t kConnectionMaxPayload = 32u << 20;
inline constexpr uint32_t kConnectionPreferredBlock = 4096;

// The answers of a request on the disk: 0 or an errno value.
class ServedDisk {
 public:
  ServedDisk(DiskHandle* disk, bool readOnly) : disk_(disk), readOnly_(readOnly) {}

  bool readOnly() const { return readOnly_; }

  // `offset` and `len` in bytes from the start of `extent`, checked by the
  // caller to lie inside it; any alignment.
  int Read(const Extent& extent, uint64_t offset, uint32_t len, uint8_t* out);
  int Write(const Extent& extent, uint64_t offset, uint32_t len, const uint8_t* data, bool fua);
  int Zero(const Extent& extent, uint64_t offset, uint64_t len, bool fua);
  int Flush();
  // Appends (length, NBD_STATE_* flags) pairs that together cover at most
  // `len` bytes from `offset`, at least the first byte: a range that no
  // file of the chain stores reads as zeros (hole and zero); everything
  // else is data.
  int BlockStatus(const Extent& extent, uint64_t offset, uint64_t len, bool one,
                  std::vector<std::pair<uint32_t, uint32_t>>* out);

 private:
  int ReadSectors(const Extent& extent, uint64_t sector, uint32_t count, uint8_t* out);
  int WriteSectors(const Extent& extent, uint64_t sector, uint32_t count, const uint8_t* data);
  int Failed(const char* op, int rc);

  DiskHandle* disk_;
  bool readOnly_;
  std::mutex mutex_;           // every call of the disk, and the pending message text
  std::vector<uint8_t> edge_;  // partial sectors of an unaligned request (under mutex_)
};

class ConnectionServer {
 public:
  // `disk` and `tls` (null: no TLS; with TLS nothing but the upgrade is
  // taken before it) are borrowed and must outlive the server; exports[0]
  // is the whole disk. `multiConn`: more than one client may connect at
  // once, so clients may be told they can spread their requests over
  // several connections.
  ConnectionServer(DiskHandle* disk, std::vector<ConnectionExport> exports, bool readOnly, bool multiConn,
                   const ConnectionTls* tls);

  // Serves the client on the connected socket `fd` (borrowed) until it
  // leaves, breaks the protocol or the socket fails. Safe to run for many
  // connections at once.
  void Serve(int fd);

 private:
  ServedDisk disk_;
  std::vector<ConnectionExport> exports_;
  std::vector<HandshakeExport> offered_;
  const ConnectionTls* tls_;
  uint16_t flags_;
};
