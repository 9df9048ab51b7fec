// The export server: the parent process of an export. It accepts the one
// connection of its own client, exchanges the greeting, sends the partition's
// size and answers NBD requests from the partition until the connection ends.
#pragma once

#include <cstddef>
#include <cstdint>

struct DiskHandle;
struct PartitionRecord;

inline constexpr char LOOP_GREETING[] = "Pelnix virtual disk converter\n";
inline constexpr size_t LOOP_GREETING_LEN = 30;
static_assert(sizeof(LOOP_GREETING) - 1 == LOOP_GREETING_LEN);

// Accepts the client's connection on `listenFd` and serves it. `peerFd` is
// the read end of a pipe on which the client sends the local port of its
// socket once connected; connections from anyone else are closed unanswered.
// Pass -1 to accept the first connection. Returns when the connection is
// over; the disk is the process-wide open disk.
void ServeConnection(const PartitionRecord* partition, int listenFd, bool readOnly, int peerFd);

// The request loop over an established connection.
void ServeRequests(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly);
