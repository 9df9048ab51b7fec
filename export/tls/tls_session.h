// TLS for a server's connections (GnuTLS): the credentials loaded once at
// start, and one session per connection over its connected socket, taken
// over after the client asked for the upgrade. Everything a session sends
// and receives goes through the system-call table.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "export/connection.h"

struct TlsCredentials;
struct TlsSession;

struct TlsCredentialsDeleter {
  void operator()(TlsCredentials* creds) const;
};
using TlsCredentialsPtr = std::unique_ptr<TlsCredentials, TlsCredentialsDeleter>;

struct TlsSessionDeleter {
  void operator()(TlsSession* session) const;
};
using TlsSessionPtr = std::unique_ptr<TlsSession, TlsSessionDeleter>;

// X.509 credentials from the directory `dir`: server-cert.pem and
// server-key.pem, and ca-cert.pem (when present): then a client must show
// a certificate that CA signed. Null with the reason in *why.
TlsCredentialsPtr Tls_LoadX509(const std::string& dir, std::string* why);

// Pre-shared keys from `file`, one "identity:hexkey" line each (as psktool
// writes them). Null with the reason in *why.
TlsCredentialsPtr Tls_LoadPsk(const std::string& file, std::string* why);

// Runs the server's side of the TLS handshake on the connected socket `fd`
// (borrowed: it must outlive the session). Null with the reason in *why
// when the handshake failed or a client certificate did not verify. The
// credentials must outlive the session.
TlsSessionPtr Tls_Accept(const TlsCredentials& creds, int fd, std::string* why);

// Reads exactly `count` bytes; false at the end of the stream or an error.
bool Tls_ReadFully(TlsSession* session, void* buf, size_t count);

// Reads what has arrived, up to `max` bytes, waiting for at least one:
// the count, 0 at the end of the stream, -1 on an error.
long Tls_ReadSome(TlsSession* session, void* buf, size_t max);

// Writes all `count` bytes; false on an error.
bool Tls_WriteFully(TlsSession* session, const void* buf, size_t count);

// Sends the closing alert (without waiting for the client's).
void Tls_Bye(TlsSession* session);

// The slots through which a connection of the export layer upgrades to TLS
// with `creds` (which must outlive every session).
ConnectionTls Tls_ConnectionSlots(const TlsCredentials* creds);
