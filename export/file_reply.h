// Read replies whose data goes from the disk's files to the socket without
// passing through the server's memory. The data is first moved from the
// files into a pipe (splice: the pipe takes references to the cached pages,
// as sendfile does inside the kernel), and only when all of it is there do
// the header and the data go out. So a file that gives fewer bytes than its
// tables promise, or fails, is found before a byte of the reply is sent, and
// the caller can read through the disk instead, asking the user about the
// file as any read does: the bytes on the wire are those of a reply sent
// from a buffer in every case; only the system calls differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disklib/diskmap.h"

// Moves the bytes of the file extents (in order; zero extents need none)
// into the empty pipe (pipeRead, pipeWrite). True when all of them are in
// it. False when a file gave fewer bytes or failed, or the pipe is full; the
// pipe is emptied again through `scratch`, which has room for the bytes of
// all the extents.
bool FileReply_Stage(int pipeRead, int pipeWrite, const std::vector<DiskExtent>& extents, uint8_t* scratch);

// Sends the `headerLen` bytes at `header` (held back by MSG_MORE while data
// follows), then the extents in order: file extents from the pipe staged by
// FileReply_Stage, zero extents from a block of zeros. False when a send
// failed: the connection is unusable. The pipe is empty afterwards when it
// answers true.
bool FileReply_SendStaged(int conn, const void* header, size_t headerLen, const std::vector<DiskExtent>& extents,
                          int pipeRead);

// True when `conn` is a stream socket, on which a reply may leave in several
// calls without the peer seeing any difference (a sequenced-packet socket
// would see several records).
bool FileReply_IsStreamSocket(int conn);
