// A connection from its first byte to its last: the negotiation over the
// connection's transport, the TLS upgrade laid over that transport, then
// the request phase on the export picked.
#include "export/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "disklib/disk.h"
#include "export/nbd_wire.h"
#include "export/server_loop.h"
#include "export/session_newstyle.h"
#include "export/transport.h"
#include "platform/syscall.h"

namespace {

// A client that spreads its requests over several connections opens up
// to this many (nbdcopy's default). CAN_MULTI_CONN is offered only where
// the accept loop has room for that many, counting the asking one: a
// client told it may open more connections must not find them cut off.
// Elsewhere it is not offered, and such a client keeps to one connection.
constexpr unsigned kMultiConnConnections = 4;

// The connection's transport, and the TLS session over it once upgraded.
struct Connection {
  Transport transport;
  const ConnectionTls* tls;
  void* session = nullptr;
  std::string tlsWhy;  // why the TLS handshake failed
  Connection(int fd, const ConnectionTls* t) : transport(fd), tls(t) {}
  ~Connection() {
    if (session != nullptr) tls->close(session);
  }
};

bool StartTls(void* ctx) {
  Connection* conn = static_cast<Connection*>(ctx);
  // Bytes the client sent behind STARTTLS before its acknowledgement came
  // would be lost to TLS; a client that does so is not served.
  if (conn->transport.Buffered() != 0) return false;
  std::string why;
  conn->session = conn->tls->accept(conn->tls->ctx, conn->transport.fd(), &why);
  if (conn->session == nullptr) {
    conn->tlsWhy = why;
    return false;
  }
  conn->transport.UseStream({conn->session, conn->tls->read, conn->tls->write});
  return true;
}

// The client at the other end of `fd`, for the log: ADDRESS:PORT, or a
// UNIX socket's peer.
std::string PeerName(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (g_sys.getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "client";
  char host[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "client on a UNIX socket";
}

}  // namespace

ConnectionServer::ConnectionServer(DiskHandle* disk, const std::vector<ConnectionExport>& exports, bool readOnly,
                                   bool multiConn, const ConnectionTls* tls)
    : tls_(tls), flags_(NewstyleSession_Flags(readOnly || disk->write == nullptr, multiConn)), multiConn_(multiConn) {
  ExportSettings settings;
  settings.errnoReplies = true;
  for (const ConnectionExport& e : exports) {
    exports_.push_back(std::make_unique<Export>(disk, e.extent, readOnly, settings, &diskLock_));
    offered_.push_back({e.name, e.description, e.extent.count * DISK_SECTOR_SIZE});
  }
}

void ConnectionServer::Serve(int fd, ServerClient* place) {
  Connection conn(fd, tls_);
  HandshakeStream hs{};
  hs.ctx = &conn;
  hs.read = [](void* ctx, void* buf, size_t n) { return static_cast<Connection*>(ctx)->transport.Receive(buf, n); };
  hs.write = [](void* ctx, const void* buf, size_t n) { return static_cast<Connection*>(ctx)->transport.Send(buf, n); };
  if (tls_ != nullptr) hs.startTls = StartTls;
  uint16_t flags = flags_;
  if (multiConn_ && place != nullptr && ServerLoop_Room(place) < kMultiConnConnections) {
    flags &= static_cast<uint16_t>(~NBD_FLAG_CAN_MULTI_CONN);
  }
  const HandshakeConfig config{&offered_, flags, tls_ != nullptr, 1, kNewstylePreferredBlock, kNewstyleMaxPayload};
  HandshakeResult result;
  std::string why;
  // The accept loop keeps the negotiation's deadline, TLS handshake
  // included, and cuts the connection off when it passes.
  const HandshakeOutcome outcome = Handshake_Newstyle(hs, config, &result, &why);
  const std::string peer = verbose_ ? PeerName(fd) : "";
  if (outcome != HandshakeOutcome::kTransmission) {
    if (verbose_ && !why.empty()) {
      const std::string tlsWhy = conn.tlsWhy.empty() ? "" : ": " + conn.tlsWhy;
      NewstyleSession_Log("%s refused: %s%s", peer.c_str(), why.c_str(), tlsWhy.c_str());
    } else if (verbose_ && tls_ != nullptr && !result.tls) {
      // It went away politely, but was told every option needs TLS first.
      NewstyleSession_Log("%s refused: it did not start TLS", peer.c_str());
    }
    // A client that ended its negotiation politely (a listing client's
    // ABORT) came and went; a probe that only connected did not.
    if (place != nullptr && why.empty()) ServerLoop_Negotiated(place);
    return;
  }
  if (place != nullptr) {
    ServerLoop_Negotiated(place);
    conn.transport.SetEnding(ServerLoop_Ending(place));
  }
  NewstyleSession session(exports_[result.exportIndex].get(), &conn.transport, result.structuredReplies,
                          result.baseAllocation, result.allocationDepth);
  if (verbose_) {
    NewstyleSession_Log("%s connected to export \"%s\"%s", peer.c_str(), offered_[result.exportIndex].name.c_str(),
                        result.tls ? " over TLS" : " without TLS");
    session.SetLogName(&peer);
  }
  session.Serve();
}
