// The accept loop of a server with many clients: each accepted connection
// is served in a thread of its own, up to a number of clients at once;
// connections beyond that are closed as soon as they are taken, so a flood
// of them costs nothing but the accept. The loop ends when a descriptor
// for the end (a signalfd) becomes readable, or after the last client left
// unless it is persistent.
#pragma once

#include <vector>

#include "platform/unique_fd.h"

struct ServerLoopConfig {
  const std::vector<UniqueFd>* listeners;  // listening sockets, borrowed
  unsigned maxClients;
  bool persistent;  // go on after the last client left
  int endFd;        // readable: end now (-1: none)
  // Serves one client on the connected socket `fd` (borrowed; closed after
  // the call). Runs in the client's thread, many at once. When the loop
  // ends early, the socket is shut down under it: its reads and writes fail
  // and it must return.
  void (*serveClient)(void* ctx, int fd);
  void* ctx;
};

// Why the loop ended.
enum class ServerLoopEnd { kLastClientLeft, kEndRequested, kAcceptFailed };

// Runs the loop; every client's thread has ended when it returns.
ServerLoopEnd ServerLoop_Run(const ServerLoopConfig& config);
