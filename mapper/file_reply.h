// Read replies whose data goes from the disk's files to the socket without
// passing through the server's memory (sendfile). The bytes on the wire are
// those of a reply sent from a buffer; only the system calls differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disklib/diskmap.h"

enum class FileReplyResult {
  kSent,         // header and every byte of data went out
  kSocketFailed, // a send failed: the connection is unusable
  kFileShort,    // the header and *dataSent bytes of data went out, then a
                 // file gave fewer bytes than its extent holds (or failed);
                 // the caller sends the rest from its own read
};

// Sends the `headerLen` bytes at `header` (held back by MSG_MORE until data
// follows), then the extents in order: file extents with sendfile, zero
// extents from a block of zeros. *dataSent counts the data bytes sent.
FileReplyResult FileReply_Send(int conn, const void* header, size_t headerLen,
                               const std::vector<DiskExtent>& extents, uint64_t* dataSent);

// True when `conn` is a stream socket, on which a reply may leave in several
// calls without the peer seeing any difference (a sequenced-packet socket
// would see several records).
bool FileReply_IsStreamSocket(int conn);
