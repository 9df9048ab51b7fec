// A connection from its first byte to its last: the negotiation over the
// connection's transport, the TLS upgrade laid over that transport, then
// the request phase on the export picked.
#include "export/connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "disklib/disk.h"
#include "export/session_newstyle.h"
#include "export/transport.h"
#include "platform/syscall.h"

namespace {

// A client has this long for each read and write of its negotiation
// (TLS handshake included), so one that connects and says nothing, or
// stops halfway, gives its place back; the request phase has no limit, as
// a client may rightly stay idle for days.
constexpr int kNegotiationSeconds = 10;

void SetTimeouts(int fd, int seconds) {
  const timeval tv{seconds, 0};
  (void)g_sys.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)g_sys.setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The connection's transport, and the TLS session over it once upgraded.
struct Connection {
  Transport transport;
  const ConnectionTls* tls;
  void* session = nullptr;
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
  if (conn->session == nullptr) return false;
  conn->transport.UseStream({conn->session, conn->tls->read, conn->tls->write});
  return true;
}

}  // namespace

ConnectionServer::ConnectionServer(DiskHandle* disk, const std::vector<ConnectionExport>& exports, bool readOnly,
                                   bool multiConn, const ConnectionTls* tls)
    : tls_(tls), flags_(NewstyleSession_Flags(readOnly || disk->write == nullptr, multiConn)) {
  ExportSettings settings;
  settings.errnoReplies = true;
  for (const ConnectionExport& e : exports) {
    exports_.push_back(std::make_unique<Export>(disk, e.extent, readOnly, settings, &diskLock_));
    offered_.push_back({e.name, e.description, e.extent.count * DISK_SECTOR_SIZE});
  }
}

void ConnectionServer::Serve(int fd) {
  Connection conn(fd, tls_);
  HandshakeStream hs{};
  hs.ctx = &conn;
  hs.read = [](void* ctx, void* buf, size_t n) { return static_cast<Connection*>(ctx)->transport.Receive(buf, n); };
  hs.write = [](void* ctx, const void* buf, size_t n) { return static_cast<Connection*>(ctx)->transport.Send(buf, n); };
  if (tls_ != nullptr) hs.startTls = StartTls;
  const HandshakeConfig config{&offered_, flags_, tls_ != nullptr, 1, kNewstylePreferredBlock, kNewstyleMaxPayload};
  HandshakeResult result;
  std::string why;
  SetTimeouts(fd, kNegotiationSeconds);
  if (Handshake_Newstyle(hs, config, &result, &why) != HandshakeOutcome::kTransmission) return;
  SetTimeouts(fd, 0);
  NewstyleSession session(exports_[result.exportIndex].get(), &conn.transport, result.structuredReplies,
                          result.baseAllocation);
  session.Serve();
}
