// Read replies sent from the disk's files; see file_reply.h.
//
// sendfile has no MSG_NOSIGNAL: a peer that has closed raises SIGPIPE. The
// server therefore blocks SIGPIPE while it may send this way (server.cc), and
// a failed sendfile is answered as a short file: the caller's own send of
// the rest then fails on the socket, or its read of the rest asks the user
// about the file, as any read does.
#include "mapper/file_reply.h"

#include <sys/socket.h>

#include <algorithm>

#include "mapper/term.h"
#include "platform/syscall.h"

namespace {

// Longer zero extents go out in pieces of this size: 150 KiB leaves as 64, 64 and 22 KiB.
constexpr size_t kZeroBlock = 64 << 10;
const uint8_t kZeros[kZeroBlock] = {};

// Repeats short sends until all of `len` is out. `more` applies to each piece, so the last one is
// still held back when further data follows.
bool SendAll(int conn, const void* buf, size_t len, bool more) {
  auto* p = static_cast<const uint8_t*>(buf);
  TermWindow window;
  while (len > 0) {
    ssize_t n = g_sys.send(conn, p, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileReplyResult FileReply_Send(int conn, const void* header, size_t headerLen,
                               const std::vector<DiskExtent>& extents, uint64_t* dataSent) {
  *dataSent = 0;
  if (!SendAll(conn, header, headerLen, !extents.empty())) return FileReplyResult::kSocketFailed;
  for (size_t i = 0; i < extents.size(); ++i) {
    const DiskExtent& e = extents[i];
    const bool moreAfter = i + 1 < extents.size();
    uint64_t done = 0;
    while (done < e.length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(e.length - done, e.fd == -1 ? kZeroBlock : 1u << 30));
      if (e.fd == -1) {
        if (!SendAll(conn, kZeros, want, moreAfter || done + want < e.length)) return FileReplyResult::kSocketFailed;
        done += want;
        *dataSent += want;
        continue;
      }
      off_t offset = static_cast<off_t>(e.offset + done);
      ssize_t n;
      {
        TermWindow window;
        n = g_sys.sendfile(conn, e.fd, &offset, want);
      }
      if (n <= 0) return FileReplyResult::kFileShort;
      done += static_cast<uint64_t>(n);
      *dataSent += static_cast<uint64_t>(n);
    }
  }
  return FileReplyResult::kSent;
}

bool FileReply_IsStreamSocket(int conn) {
  int type = 0;
  socklen_t len = sizeof type;
  // A failed query counts as not a stream.
  return g_sys.getsockopt(conn, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}
