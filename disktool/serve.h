// pelnix-disk serve: an NBD server (fixed newstyle) for one disk, its
// whole disk and its partitions as exports.
#pragma once

#include <string>
#include <vector>

#include "disktool/cli.h"
#include "export/connection.h"

struct DiskHandle;

// Serves opts.args[0] until the last client left (or a termination signal
// came, or for good with --persistent). 0 when it ended cleanly, 1 when the
// disk, the listening socket or the TLS credentials could not be had.
int DiskTool_Serve(const DiskToolOptions& opts);

// What serve does first, for the other front ends that serve a disk in
// the same way (pelnix-disk fuse):

// The disk opened as opts.serve asks (-r: reader locks; --snapshot: a
// temporary child over it; else the writer lock), or null after the
// library's reason was posted (Msg_HasPending).
DiskHandle* DiskTool_OpenServedDisk(const DiskToolOptions& opts);

// The disk's exports: the whole disk (name ""), then each partition by its
// number ("1", "2", "5"...), as far as the disk has its sectors.
std::vector<ConnectionExport> DiskTool_ServedExports(DiskHandle* disk);

// Goes into the background as serve --fork does: in the caller's process
// it waits until the served process calls DiskTool_BackgroundReady, or
// ends, and answers false with the exit status in *status; in the new
// process (a session of its own) it answers true with the descriptor to
// signal on in *readyFd.
bool DiskTool_Background(int* readyFd, int* status);

// The disk is served: lets the waiting caller go (readyFd < 0: none) and
// points standard input, output and error at /dev/null.
void DiskTool_BackgroundReady(int readyFd);
