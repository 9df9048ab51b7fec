// The accept loop of a server with many clients: each accepted connection
// is served in a thread of its own, up to a number of clients at once;
// connections beyond that are closed as soon as they are taken, so a flood
// of them costs nothing but the accept. A connection has one deadline for
// its whole negotiation; one that has not negotiated by then is cut off,
// and only one that negotiated counts as a client that came. The loop ends
// when a descriptor for the end (a signalfd) becomes readable, or after the
// last client that negotiated left unless it is persistent.
#pragma once

#include <atomic>
#include <vector>

#include "platform/unique_fd.h"

// One connection's place in the loop, handed to serveClient.
struct ServerClient;

struct ServerLoopConfig {
  const std::vector<UniqueFd>* listeners;  // listening sockets, borrowed
  unsigned maxClients;
  bool persistent;  // go on after the last client left
  int endFd;        // readable: end now (-1: none)
  // The time a connection has from its accept to ServerLoop_Negotiated
  // (0: no limit). When it passes, the socket is shut down under it.
  int negotiationMs;
  // At the end, the time clients in their request phase have to take the
  // replies of their requests and leave; then their sockets are shut down.
  int endGraceMs;
  // Serves one client on the connected socket `fd` (borrowed; closed after
  // the call). Runs in the client's thread, many at once. When the loop
  // cuts a connection off, the socket is shut down under it: its reads and
  // writes fail and it must return.
  void (*serveClient)(void* ctx, int fd, ServerClient* client);
  void* ctx;
};

// Why the loop ended.
enum class ServerLoopEnd { kLastClientLeft, kEndRequested, kAcceptFailed };

// Runs the loop; every client's thread has ended when it returns. A
// connection whose thread cannot be started is closed unanswered, and the
// loop goes on. When accept runs out of descriptors or memory, the loop
// waits a little before it accepts again, and meanwhile serves the others.
ServerLoopEnd ServerLoop_Run(const ServerLoopConfig& config);

// From the client's thread: its negotiation is over. From now on its
// deadline is lifted, and the loop (unless persistent) ends after it left.
void ServerLoop_Negotiated(ServerClient* client);

// Connections the loop would take now, the client's own included: how many
// connections one client could hold if it opened more.
unsigned ServerLoop_Room(const ServerClient* client);

// Set once the loop ends; stays set. A client's requests read after it was
// set get the answer that the server is shutting down.
const std::atomic<bool>* ServerLoop_Ending(const ServerClient* client);
