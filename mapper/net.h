// Small helpers over IPv4 TCP sockets: address and port resolution, a
// listening socket on loopback, connecting, and moving an exact number of
// bytes over a stream. They print nothing; callers report.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// 0, or -1 when the name cannot be resolved.
int Net_ResolveHost(sockaddr_in* addr, const char* host);
// 0, or -1 when the service is unknown.
int Net_ResolvePort(sockaddr_in* addr, const char* port);

// Listening socket on 127.0.0.1:port, or -1 socket, -2 SO_REUSEADDR,
// -3 port resolution, -4 bind refused for permission, -5 other bind failure,
// -6 listen. The socket is closed before a negative code is returned.
int Net_Listen(const char* port);

// Connected socket, or -1 socket, -2 host resolution, -3 port resolution,
// -4 local bind, -5 connect.
int Net_Connect(const char* host, const char* port);

// Net_Connect in two steps, for a caller that must know its local port
// before the connection exists: Net_BindLocal answers a socket bound to any
// local address and a port the system picks (Net_LocalPort tells which), or
// -1 socket, -4 bind; Net_ConnectBound connects it and answers 0, or -2 host
// resolution, -3 port resolution, -5 connect. The socket stays the caller's
// either way.
int Net_BindLocal();
int Net_ConnectBound(int fd, const char* host, const char* port);

// True when all `count` bytes moved; end of stream or any error (EINTR
// included) answers false. A count of 0 answers true. Sockets are written
// with MSG_NOSIGNAL, so a peer that has closed fails the write (EPIPE)
// instead of raising SIGPIPE; pipes and files get plain writes.
bool Net_ReadFully(int fd, void* buf, size_t count);
bool Net_WriteFully(int fd, const void* buf, size_t count);

// The 8 bytes of a big-endian number, in host order.
uint64_t Net_Ntoh64(const uint8_t bytes[8]);

// Port of the socket's local or remote end, in host order; -1 on failure.
int Net_LocalPort(int fd);
int Net_PeerPort(int fd);
