// Listening sockets of a server: a UNIX socket private to its user, or TCP
// on every address a name resolves to (IPv4 and IPv6), and taking the next
// connection from whichever of them has one.
#pragma once

#include <string>
#include <vector>

#include "platform/unique_fd.h"

// Listens on the UNIX socket `path`, reachable by this user only (mode
// 0600, made so before the socket is bound, so no other user can connect
// in between). A socket left at `path` by a server that is gone is
// replaced; a live one, or a file that is not a socket, is refused. False
// with the reason in *why.
bool Listener_OpenUnix(const std::string& path, std::vector<UniqueFd>* out, std::string* why);

// Listens on TCP `port` at every address `bind` resolves to (a numeric
// IPv4 or IPv6 address, or a name). False with the reason in *why when not
// one of them could be bound; the sockets opened before stay in *out.
bool Listener_OpenTcp(const std::string& bind, const std::string& port, std::vector<UniqueFd>* out,
                      std::string* why);

// Removes the UNIX socket `path` that Listener_OpenUnix made, if the file
// there is still a socket.
void Listener_RemoveUnix(const std::string& path);

// Socket activation as systemd does it: the listening sockets handed to
// this process as descriptors 3, 4, ... (LISTEN_FDS of them, for the
// process LISTEN_PID names). Answers 1 with them in *out (close-on-exec
// from now on), 0 when none were handed to this process, or -1 with the
// reason in *why when LISTEN_FDS is no count, or a descriptor is not a
// listening stream socket. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are
// taken out of the environment either way, so no child sees them.
int Listener_Activated(std::vector<UniqueFd>* out, std::string* why);
