// GnuTLS behind the server's TLS sessions.
//
// The session's own reads and writes of the socket are ours (push and pull
// functions over g_sys), so a peer that has gone raises no SIGPIPE and a
// test sees every call.
#include "export/tls/tls_session.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/syscall.h"

// Key exchanges a PSK client may take, besides the certificate ones.
constexpr char kPriorityPsk[] = "NORMAL:+ECDHE-PSK:+DHE-PSK:+PSK";
// The PSK key exchanges are not in NORMAL, so a server with certificates offers none of them.
constexpr char kPriorityX509[] = "NORMAL";

// What the loaders build and every Tls_Accept reads. `psk` tells which of the two credential
// pointers is set: Tls_LoadX509 fills x509, Tls_LoadPsk fills pskCreds, and the other stays null.
struct TlsCredentials {
  bool psk = false;
  bool verifyClients = false;  // a CA was given: clients need a certificate it signed
  gnutls_certificate_credentials_t x509 = nullptr;
  gnutls_psk_server_credentials_t pskCreds = nullptr;
  gnutls_priority_t priority = nullptr;
  // A loader that fails halfway drops a partly filled object, so each handle is tested before it
  // is freed.
  ~TlsCredentials() {
    if (x509 != nullptr) gnutls_certificate_free_credentials(x509);
    if (pskCreds != nullptr) gnutls_psk_free_server_credentials(pskCreds);
    if (priority != nullptr) gnutls_priority_deinit(priority);
  }
};

// Owns the GnuTLS session but not the socket: destroying it neither sends the closing alert nor
// closes fd.
struct TlsSession {
  gnutls_session_t session = nullptr;
  int fd = -1;
  ~TlsSession() {
    if (session != nullptr) gnutls_deinit(session);
  }
};

// The deleters are defined here because the header only declares the two types, and delete needs
// them complete to run their destructors.
void TlsCredentialsDeleter::operator()(TlsCredentials* creds) const { delete creds; }
void TlsSessionDeleter::operator()(TlsSession* session) const { delete session; }

namespace {

// Always returns false, so a caller can end a bool expression with it (`ok || GnutlsFailed(...)`)
// or follow it with `, nullptr` where a pointer is returned.
bool GnutlsFailed(std::string* why, const std::string& what, int rc) {
  *why = what + ": " + gnutls_strerror(rc);
  return false;
}

bool RegularFile(const std::string& path) {
  struct stat sb;
  return g_sys.stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

bool SetPriority(TlsCredentials* creds, const char* text, std::string* why) {
  const int rc = gnutls_priority_init(&creds->priority, text, nullptr);
  return rc == GNUTLS_E_SUCCESS || GnutlsFailed(why, "cannot set the TLS priorities", rc);
}

// The transport pointer carries the descriptor's number itself, not an address. On -1 GnuTLS looks
// at errno, so nothing here may change it after the call.
ssize_t Push(gnutls_transport_ptr_t ptr, const void* buf, size_t count) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(ptr));
  return g_sys.send(fd, buf, count, MSG_NOSIGNAL);
}

ssize_t Pull(gnutls_transport_ptr_t ptr, void* buf, size_t count) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(ptr));
  return g_sys.recv(fd, buf, count, 0);
}

// poll's result is what GnuTLS expects: positive when data waits, 0 after `ms` milliseconds, -1 on
// an error. The indefinite timeout is a special value that has to become poll's -1.
int PullTimeout(gnutls_transport_ptr_t ptr, unsigned int ms) {
  pollfd p{static_cast<int>(reinterpret_cast<intptr_t>(ptr)), POLLIN, 0};
  return g_sys.poll(&p, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
}

// The client's certificate must verify against the CA.
bool ClientVerified(gnutls_session_t session, std::string* why) {
  unsigned listSize = 0;
  if (gnutls_certificate_get_peers(session, &listSize) == nullptr || listSize == 0) {
    *why = "the client offered no certificate";
    return false;
  }
  unsigned status = 0;
  // Two separate answers: rc says whether the check could be carried out, status holds the
  // verdict. An expired certificate gives rc 0 with bits set in status, so both are tested.
  const int rc = gnutls_certificate_verify_peers2(session, &status);
  if (rc != GNUTLS_E_SUCCESS) return GnutlsFailed(why, "cannot verify the client's certificate", rc);
  if (status != 0) {
    *why = "the client's certificate does not verify";
    return false;
  }
  return true;
}

}  // namespace

TlsCredentialsPtr Tls_LoadX509(const std::string& dir, std::string* why) {
  TlsCredentialsPtr creds(new TlsCredentials);
  int rc = gnutls_certificate_allocate_credentials(&creds->x509);
  if (rc != GNUTLS_E_SUCCESS) return GnutlsFailed(why, "cannot make TLS credentials", rc), nullptr;
  const std::string ca = dir + "/ca-cert.pem", cert = dir + "/server-cert.pem", key = dir + "/server-key.pem";
  if (RegularFile(ca)) {
    // Returns the number of certificates read, so only a negative value is a failure, unlike the
    // calls compared with GNUTLS_E_SUCCESS.
    rc = gnutls_certificate_set_x509_trust_file(creds->x509, ca.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) return GnutlsFailed(why, "cannot read " + ca, rc), nullptr;
    // Makes Tls_Accept both request a certificate and verify it.
    creds->verifyClients = true;
  }
  rc = gnutls_certificate_set_x509_key_file(creds->x509, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
  if (rc < 0) return GnutlsFailed(why, "cannot read " + cert + " and " + key, rc), nullptr;
  gnutls_certificate_set_known_dh_params(creds->x509, GNUTLS_SEC_PARAM_MEDIUM);
  if (!SetPriority(creds.get(), kPriorityX509, why)) return nullptr;
  return creds;
}

TlsCredentialsPtr Tls_LoadPsk(const std::string& file, std::string* why) {
  if (!RegularFile(file)) {
    *why = "cannot read the key file " + file + ": " + (errno != 0 ? std::strerror(errno) : "not a regular file");
    return nullptr;
  }
  TlsCredentialsPtr creds(new TlsCredentials);
  creds->psk = true;
  int rc = gnutls_psk_allocate_server_credentials(&creds->pskCreds);
  if (rc != GNUTLS_E_SUCCESS) return GnutlsFailed(why, "cannot make TLS credentials", rc), nullptr;
  rc = gnutls_psk_set_server_credentials_file(creds->pskCreds, file.c_str());
  if (rc != GNUTLS_E_SUCCESS) return GnutlsFailed(why, "cannot read the key file " + file, rc), nullptr;
  gnutls_psk_set_server_known_dh_params(creds->pskCreds, GNUTLS_SEC_PARAM_MEDIUM);
  if (!SetPriority(creds.get(), kPriorityPsk, why)) return nullptr;
  return creds;
}

// The session is owned by `s` from the start, so every early return frees it; the caller gets it
// only after the handshake and, where asked for, the client check.
TlsSessionPtr Tls_Accept(const TlsCredentials& creds, int fd, std::string* why) {
  TlsSessionPtr s(new TlsSession);
  s->fd = fd;
  int rc = gnutls_init(&s->session, GNUTLS_SERVER);
  if (rc != GNUTLS_E_SUCCESS) return GnutlsFailed(why, "cannot start a TLS session", rc), nullptr;
  rc = gnutls_priority_set(s->session, creds.priority);
  if (rc == GNUTLS_E_SUCCESS) {
    // GnuTLS keeps a pointer to these credentials and does not copy them, which is why `creds` has
    // to outlive the session.
    rc = creds.psk ? gnutls_credentials_set(s->session, GNUTLS_CRD_PSK, creds.pskCreds)
                   : gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, creds.x509);
  }
  if (rc != GNUTLS_E_SUCCESS) return GnutlsFailed(why, "cannot start a TLS session", rc), nullptr;
  // This makes a handshake without a client certificate fail, but it does not check who signed
  // one; ClientVerified does that below.
  if (!creds.psk && creds.verifyClients) gnutls_certificate_server_set_request(s->session, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_ptr(s->session, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(fd)));
  gnutls_transport_set_push_function(s->session, Push);
  gnutls_transport_set_pull_function(s->session, Pull);
  gnutls_transport_set_pull_timeout_function(s->session, PullTimeout);
  // The socket blocks, without a timeout of its own: a handshake that
  // outlives the negotiation's deadline is ended by the accept loop, which
  // shuts the socket down under it. GNUTLS_E_AGAIN ends it like any failure.
  do {
    // Repeats after an interrupted call and after non-fatal results such as a warning alert; the
    // handshake resumes where it stood.
    rc = gnutls_handshake(s->session);
  } while (rc == GNUTLS_E_INTERRUPTED || (rc < 0 && rc != GNUTLS_E_AGAIN && gnutls_error_is_fatal(rc) == 0));
  if (rc < 0) return GnutlsFailed(why, "TLS handshake failed", rc), nullptr;
  // Can only run now, since the client's certificate arrives during the handshake. On a refusal
  // the session is dropped before any application data is read.
  if (!creds.psk && creds.verifyClients && !ClientVerified(s->session, why)) return nullptr;
  return s;
}

long Tls_ReadSome(TlsSession* session, void* buf, size_t max) {
  for (;;) {
    const ssize_t n = gnutls_record_recv(session->session, buf, max);
    if (n >= 0) return static_cast<long>(n);
    // Nothing was handed out yet, so the same read is simply made again.
    if (n == GNUTLS_E_INTERRUPTED) continue;
    // A client that closes its socket without the closing alert ends its
    // stream as well.
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    return -1;
  }
}

bool Tls_ReadFully(TlsSession* session, void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    // A record may hold less than was asked: with count 10 and 4 bytes read, p moves on by 4 and 6
    // remain. A stream that ends in between gives false, and the bytes already stored stay in buf.
    const long n = Tls_ReadSome(session, p, count);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool Tls_WriteFully(TlsSession* session, const void* buf, size_t count) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (count > 0) {
    // One call sends at most one record, usually up to 16384 bytes: 40000 bytes leave as 16384,
    // 16384 and 7232. After an interruption p and count are unchanged, as GnuTLS requires the same
    // data on the retry.
    const ssize_t n = gnutls_record_send(session->session, p, count);
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// The result is ignored: the connection is ending, and the peer may be gone already.
void Tls_Bye(TlsSession* session) { (void)gnutls_bye(session->session, GNUTLS_SHUT_WR); }

// Adapts the typed functions above to plain function pointers with void* arguments. The lambdas
// capture nothing, as they must to convert; the credentials travel in ctx instead.
ConnectionTls Tls_ConnectionSlots(const TlsCredentials* creds) {
  ConnectionTls t{};
  t.ctx = creds;
  t.accept = [](const void* ctx, int fd, std::string* why) -> void* {
    // release() hands the session to the connection as a raw pointer, null when the accept failed;
    // from then on only the close slot frees it.
    return Tls_Accept(*static_cast<const TlsCredentials*>(ctx), fd, why).release();
  };
  t.read = [](void* s, void* buf, size_t count) { return Tls_ReadFully(static_cast<TlsSession*>(s), buf, count); };
  t.write = [](void* s, const void* buf, size_t count) {
    return Tls_WriteFully(static_cast<TlsSession*>(s), buf, count);
  };
  t.close = [](void* s) {
    // Takes ownership back, so the session is freed on return, after the alert has gone out. The
    // pointer must not be used again; the socket stays open.
    TlsSessionPtr session(static_cast<TlsSession*>(s));
    Tls_Bye(session.get());
  };
  return t;
}
