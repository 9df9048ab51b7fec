// The export server: the parent process of an export. It accepts the one
// connection of its own client, exchanges the greeting, sends the partition's
// size and serves the partition through a session of the export core until
// the connection ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "export/export.h"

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

// The data paths and the flush handling of the export (export/export.h
// says what each does), with pelnix-mapper's settings and defaults.
using ServerDataPaths = ExportSettings;
inline constexpr bool SERVER_SENDFILE_DEFAULT = false;  // "export.sendfile"
inline constexpr bool SERVER_SPLICE_DEFAULT = true;     // "export.splice"
inline constexpr bool SERVER_FLUSH_DEFAULT = true;      // "export.flush"

// The settings as the configuration gives them, read once per export.
ExportSettings Server_SettingsFromConfig();

// ServeRequests with the data paths chosen by the caller.
void ServeRequestsUsing(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly,
                        ServerDataPaths paths);

static_assert(ExportSettings{}.sendfileReads == SERVER_SENDFILE_DEFAULT &&
              ExportSettings{}.spliceWrites == SERVER_SPLICE_DEFAULT && ExportSettings{}.flushes == SERVER_FLUSH_DEFAULT);
