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

// Accepts the client's connection on `listenFd` and serves it.
//
// `peerFd` is the read end of a pipe made before the fork. The client binds
// its socket, writes the socket's local port (Net_LocalPort) to the pipe as
// 2 bytes, a uint16_t in host order, and only then connects; it keeps its
// end open for as long as it lives. Only a connection from 127.0.0.1 and
// that port is served; any other, whether it comes before or after the
// port, is closed without a byte sent and without waiting, and the wait
// goes on. If the pipe ends, with or without a port, before the client's
// connection is taken, no client will come: Warning "Communication
// failure\n" and return.
// The listening socket is made non-blocking. Pass -1 to serve the first
// connection.
//
// Returns when the connection is over (after a warning when accepting, the
// greeting or the size word failed); the connection is closed, the listening
// socket and the peer pipe stay open. The disk is g_openDisk.
void ServeConnection(const PartitionRecord* partition, int listenFd, bool readOnly, int peerFd);

// The request loop over an established connection: answers requests until
// the stream ends, a send fails, a request has a wrong magic number or the
// client sends a disconnect. `conn` stays open; `disk` and `partition` are
// borrowed for the call. The data paths follow the settings
// "export.sendfile", "export.splice" and "export.flush" (see
// ServerDataPaths).
void ServeRequests(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly);

// How the disk's data moves between socket and files, for requests of 32
// KiB and more (smaller ones are always copied). Both need a stream socket.
//
// With spliceWrites, the payload of a write that only rewrites sectors
// stored in the disk's own file goes from the socket through a pipe into
// the file (splice), once all of it has arrived. The file gets the same
// bytes as from a copy; on by default.
//
// With sendfileReads, read replies go from the disk's files through a pipe
// to the socket (splice), the pipe holding references to the file's cached
// pages, not copies. The peer reads those pages when it takes the reply
// from its socket, which may be after the server has gone on: a write of
// the same sectors served in between (the client sent it before reading the
// reply) shows in the reply, where a copied reply holds the bytes as they
// were when it was sent. The kernel's driver does not read a block while
// writing it, but the stream no longer says exactly what it says with
// copies, so this is off by default; it saves most of a read's CPU time.
//
// With flushes, the server takes the flush request (command 3) and the FUA
// flag (bit 16 of the type word) of a write: the reply to a flush goes out
// once every write acknowledged before it is on stable storage (Disk_Flush),
// and a write with FUA is stable when its reply goes out. A failed flush is
// an error reply with EIO (5), and so is every flush and FUA write after it:
// the writes it covered may be lost, whatever a later sync answers. The
// client advertises both to the kernel's driver under the same setting.
// Without it, a flush is an unknown command and FUA is ignored.
inline constexpr bool SERVER_FLUSH_DEFAULT = true;  // "export.flush"
struct ServerDataPaths {
  bool sendfileReads;
  bool spliceWrites;
  bool flushes = SERVER_FLUSH_DEFAULT;
};
inline constexpr bool SERVER_SENDFILE_DEFAULT = false;  // "export.sendfile"
inline constexpr bool SERVER_SPLICE_DEFAULT = true;     // "export.splice"

// ServeRequests with the data paths chosen by the caller.
void ServeRequestsUsing(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly,
                        ServerDataPaths paths);
