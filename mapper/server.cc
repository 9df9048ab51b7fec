// The export server of pelnix-mapper: the parent process of an export. It
// waits for its own client's connection, greets it, sends the partition's
// size and hands the connection to a session of the export core
// (export/session.h), which answers NBD requests one at a time.
//
// Every wait on the socket or the peer pipe sits in a TermWindow (the
// transport's wait windows are the same), so the termination signal ends
// the process at once while the server waits, and waits until the disk call
// is over while it serves.
#include "mapper/server.h"

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "config/config.h"
#include "disklib/disk.h"
#include "export/export.h"
#include "export/session.h"
#include "export/transport.h"
#include "mapper/net.h"
#include "mapper/partition.h"
#include "mapper/term.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

// Socket and pipe waits, inside a termination window.
bool Receive(int fd, void* buf, size_t count) {
  TermWindow window;
  return Net_ReadFully(fd, buf, count);
}

bool Send(int fd, const void* buf, size_t count) {
  TermWindow window;
  return Net_WriteFully(fd, buf, count);
}

// Reads the 2-byte local port that the client sends on the peer pipe. The
// client writes it in one write of less than PIPE_BUF bytes, so once the
// pipe is readable this does not wait. False at the end of the pipe.
bool ReadChildPort(int peerFd, int* port) {
  uint16_t value;
  if (!Receive(peerFd, &value, sizeof value)) return false;
  *port = value;
  return true;
}

// True when `fd` is readable (or at its end) right now.
bool ReadableNow(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return g_sys.poll(&p, 1, 0) > 0;
}

// The first connection on the listening socket, taken while waiting in a
// termination window. Invalid after a warning.
UniqueFd AcceptFirst(int listenFd) {
  for (;;) {
    UniqueFd conn;
    {
      TermWindow window;
      conn.reset(g_sys.accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    if (conn.valid()) return conn;
    if (errno != ECONNABORTED && errno != EINTR) break;  // ECONNABORTED: gone before it was accepted
  }
  Warning("Error while in accept()\n");
  return UniqueFd();
}

// Waits for the client's connection: from 127.0.0.1 and the port announced
// on the peer pipe. The client announces the port before it connects, so a
// connection accepted while the port is unknown, once the pipe has been
// looked at again, is not the client's. Every other connection is closed
// as soon as it is taken, unanswered, and the listening socket is drained
// without waiting, so strangers that fill its queue cannot keep the client
// out. The pipe is watched until the client's connection is taken: the
// client holds its end while it lives, so its end means the client died,
// before or after it announced its port, and will never connect. Invalid
// after a warning.
UniqueFd AcceptChild(int listenFd, int peerFd) {
  const int flags = g_sys.fcntl(listenFd, F_GETFL, 0);
  if (flags < 0 || g_sys.fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    Warning("Error while in accept()\n");
    return UniqueFd();
  }
  int childPort = -1;
  // Reads the port; false after the warning when the pipe ended without
  // one: the child will not connect.
  auto readPort = [&] {
    if (ReadChildPort(peerFd, &childPort)) return true;
    Warning("Communication failure\n");
    return false;
  };
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {peerFd, POLLIN, 0}};
    int n;
    {
      TermWindow window;
      n = g_sys.poll(fds, 2, -1);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Warning("Error while in accept()\n");
      return UniqueFd();
    }
    if (fds[1].revents != 0) {
      if (childPort < 0) {
        if (!readPort()) return UniqueFd();
      } else {
        // The client writes nothing after its port: the pipe has ended.
        Warning("Communication failure\n");
        return UniqueFd();
      }
    }
    if (fds[0].revents == 0) continue;
    for (;;) {
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      UniqueFd conn(g_sys.accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC));
      if (!conn.valid()) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // drained: wait again
        if (errno == ECONNABORTED || errno == EINTR) continue;
        Warning("Error while in accept()\n");
        return UniqueFd();
      }
      if (childPort < 0 && ReadableNow(peerFd) && !readPort()) return UniqueFd();
      if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
          ntohs(peer.sin_port) == childPort) {
        return conn;
      }
    }
  }
}

// The greeting both ways, then the size word: the partition's sectors.
// False after a warning.
bool Greet(int conn, uint32_t sectors) {
  char answer[LOOP_GREETING_LEN];
  if (!Send(conn, LOOP_GREETING, LOOP_GREETING_LEN) || !Receive(conn, answer, sizeof answer)) {
    Warning("Communication failure\n");
    return false;
  }
  if (std::memcmp(answer, LOOP_GREETING, LOOP_GREETING_LEN) != 0) {
    Warning("Wrong client protocol\n");
    return false;
  }
  const uint32_t size = htobe32(sectors);
  if (!Send(conn, &size, sizeof size)) {
    Warning("Communication failure\n");
    return false;
  }
  return true;
}

// The session's waits are the tool's termination windows.
void UseTermWindows() { Transport_SetWaitHooks({Term_EnterWait, Term_LeaveWait}); }

}  // namespace

ExportSettings Server_SettingsFromConfig() {
  ExportSettings settings;
  settings.sendfileReads = Config_GetBool(SERVER_SENDFILE_DEFAULT, "export.sendfile");
  settings.spliceWrites = Config_GetBool(SERVER_SPLICE_DEFAULT, "export.splice");
  settings.flushes = Config_GetBool(SERVER_FLUSH_DEFAULT, "export.flush");
  return settings;
}

void ServeConnection(const PartitionRecord* partition, int listenFd, bool readOnly, int peerFd) {
  UniqueFd conn = peerFd >= 0 ? AcceptChild(listenFd, peerFd) : AcceptFirst(listenFd);
  if (!conn.valid()) return;
  // Each reply leaves in one write; nothing is gained by holding its last
  // segment back until the previous one is acknowledged.
  int on = 1;
  (void)g_sys.setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!Greet(conn.get(), partition->size)) return;
  // The disk stays the process's: the exit path closes it (g_openDisk).
  Export ex(g_openDisk, Extent_OfPartition(*partition), readOnly, Server_SettingsFromConfig());
  Transport transport(conn.get());
  UseTermWindows();
  ExportSession(&ex, &transport).Serve();
}

void ServeRequests(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly) {
  ServeRequestsUsing(disk, conn, partition, readOnly, Server_SettingsFromConfig());
}

void ServeRequestsUsing(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly,
                        ServerDataPaths paths) {
  Export ex(disk, Extent_OfPartition(*partition), readOnly, paths);
  Transport transport(conn);
  UseTermWindows();
  ExportSession(&ex, &transport).Serve();
}
