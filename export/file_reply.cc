// Read replies sent from the disk's files; see file_reply.h.
//
// A pipe's writer to a closed peer raises SIGPIPE, and splice cannot be told
// not to: the server blocks SIGPIPE while it may send this way (server.cc).
#include "export/file_reply.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>

#include "export/transport.h"
#include "platform/syscall.h"

namespace {

// Splits a read reply into staging and sending. FileReply_Stage splices the file extents into a
// pipe and empties it again if one falls short; FileReply_SendStaged then walks the extents in
// order, taking file bytes from that pipe and zero extents from kZeros. Both must be given the
// same list, since the pipe carries bytes without any boundaries between extents.
constexpr size_t kZeroBlock = 64 << 10;
const uint8_t kZeros[kZeroBlock] = {};

bool SendAll(int conn, const void* buf, size_t len, bool more) {
  auto* p = static_cast<const uint8_t*>(buf);
  TransportWait window;
  while (len > 0) {
    ssize_t n = g_sys.send(conn, p, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    // Zero counts as failure too, so the loop either advances or ends.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Empties the pipe of the `staged` bytes in it.
void Drain(int pipeRead, uint64_t staged, uint8_t* scratch) {
  for (uint64_t got = 0; got < staged;) {
    const ssize_t n = g_sys.read(pipeRead, scratch + got, static_cast<size_t>(staged - got));
    if (n <= 0) return;
    got += static_cast<uint64_t>(n);
  }
}

}  // namespace

bool FileReply_Stage(int pipeRead, int pipeWrite, const std::vector<DiskExtent>& extents, uint8_t* scratch) {
  uint64_t staged = 0;
  for (const DiskExtent& e : extents) {
    if (e.fd == -1) continue;
    for (uint64_t done = 0; done < e.length;) {
      // splice advances this local offset, not the descriptor's file position, so `done` alone
      // tracks progress through the extent.
      off_t offset = static_cast<off_t>(e.offset + done);
      // Never waits: a full pipe answers EAGAIN.
      const ssize_t n = g_sys.splice(e.fd, &offset, pipeWrite, nullptr, static_cast<size_t>(e.length - done),
                                     SPLICE_F_NONBLOCK);
      if (n <= 0) {
        Drain(pipeRead, staged, scratch);
        return false;
      }
      done += static_cast<uint64_t>(n);
      staged += static_cast<uint64_t>(n);
    }
  }
  return true;
}

bool FileReply_SendStaged(int conn, const void* header, size_t headerLen, const std::vector<DiskExtent>& extents,
                          int pipeRead) {
  if (!SendAll(conn, header, headerLen, !extents.empty())) return false;
  for (size_t i = 0; i < extents.size(); ++i) {
    const DiskExtent& e = extents[i];
    const bool moreAfter = i + 1 < extents.size();
    for (uint64_t done = 0; done < e.length;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(e.length - done, e.fd == -1 ? kZeroBlock : 1u << 30));
      // Clear only when `want` reaches the end of the last extent: a final zero extent of 150 KiB
      // leaves as 64, 64 and 22 KiB, the first two marked as having more to follow.
      const bool more = moreAfter || done + want < e.length;
      if (e.fd == -1) {
        if (!SendAll(conn, kZeros, want, more)) return false;
        done += want;
        continue;
      }
      ssize_t n;
      {
        TransportWait window;
        n = g_sys.splice(pipeRead, nullptr, conn, nullptr, want, SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0));
      }
      if (n <= 0) return false;
      done += static_cast<uint64_t>(n);
    }
  }
  return true;
}

bool FileReply_IsStreamSocket(int conn) {
  int type = 0;
  socklen_t len = sizeof type;
  // A failed query answers false, like a socket of another type.
  return g_sys.getsockopt(conn, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}
