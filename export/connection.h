// One disk served to many fixed-newstyle NBD clients: each connection
// negotiates its export (the whole disk or a partition), optionally
// upgrades to TLS, and then runs its request phase (session_newstyle). All
// exports are export objects over the one disk and share its lock, so
// every request sees every write acknowledged before it on any connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "export/export.h"
#include "export/extent.h"
#include "export/handshake_newstyle.h"

struct DiskHandle;
struct ServerClient;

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

class ConnectionServer {
 public:
  // `disk` and `tls` (null: no TLS; with TLS nothing but the upgrade is
  // taken before it) are borrowed and must outlive the server; exports[0]
  // is the whole disk. `multiConn`: more than one client may connect at
  // once, so clients may be told they can spread their requests over
  // several connections (where the accept loop has room for them).
  ConnectionServer(DiskHandle* disk, const std::vector<ConnectionExport>& exports, bool readOnly, bool multiConn,
                   const ConnectionTls* tls);

  // Serves the client on the connected socket `fd` (borrowed) until it
  // leaves, breaks the protocol or the socket fails. Safe to run for many
  // connections at once. `place` (borrowed; null: the connection stands
  // alone) is its place in the accept loop, which it tells when the
  // negotiation is over, asks for room before it offers CAN_MULTI_CONN,
  // and watches for the server's end.
  void Serve(int fd, ServerClient* place = nullptr);

  // Logs one line per client served (its address, export and TLS), per
  // client refused (with the reason) and per failed request.
  void SetVerbose(bool verbose) { verbose_ = verbose; }

 private:
  std::mutex diskLock_;  // shared by every export of the disk
  std::vector<std::unique_ptr<Export>> exports_;
  std::vector<HandshakeExport> offered_;
  const ConnectionTls* tls_;
  uint16_t flags_;  // CAN_MULTI_CONN included when multiConn
  bool multiConn_;
  bool verbose_ = false;
};
