// The export: what one disk offers its sessions. It holds the disk handle,
// the extent served, the read-only flag and the data-path settings, all
// fixed when it is made: the tool reads its configuration once and hands
// the values in, so sessions never look at the configuration themselves.
// Sessions (export/session.h) borrow it; it must outlive them. Several
// sessions may serve one export at once: their disk calls take turns.
#pragma once

#include <memory>
#include <mutex>

#include "export/extent.h"

struct DiskHandle;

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
// With flushes, a session takes the flush request (command 3) and the FUA
// flag (bit 16 of the type word) of a write: the reply to a flush goes out
// once every write acknowledged before it is on stable storage (Disk_Flush),
// and a write with FUA is stable when its reply goes out. A failed flush is
// an error reply with EIO (5), and so is every flush and FUA write after it:
// the writes it covered may be lost, whatever a later sync answers. Without
// it, a flush is an unknown command and FUA is ignored.
//
// With errnoReplies, a failed request's reply carries the protocol's error
// number for its errno (EPERM for a write to a read-only export, EINVAL for
// a request out of range or malformed, the disk's own error such as EIO or
// ENOSPC), as a standard NBD client expects; without it every failure is
// the word 0xFFFFFFFF, as pelnix-mapper's stream has always said, and only
// a failed flush says EIO.
struct ExportSettings {
  bool sendfileReads = false;
  bool spliceWrites = true;
  bool flushes = true;
  bool errnoReplies = false;
};

class Export {
 public:
  // Serves `extent` of `disk`; read-only when asked or when the disk has no
  // write slot. With `ownsDisk` the export closes the disk when it goes;
  // otherwise the disk is borrowed and must outlive it.
  Export(DiskHandle* disk, Extent extent, bool readOnly, ExportSettings settings, bool ownsDisk = false);
  // An export of a borrowed disk that other exports serve too (its
  // partitions): all of them take `sharedDiskLock` (borrowed), so the
  // disk still serves one call at a time.
  Export(DiskHandle* disk, Extent extent, bool readOnly, ExportSettings settings, std::mutex* sharedDiskLock);
  ~Export();
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;

  DiskHandle* disk() const { return disk_.get(); }
  const Extent& extent() const { return extent_; }
  bool readOnly() const { return readOnly_; }
  const ExportSettings& settings() const { return settings_; }

  // Guards the disk handle and everything a disk call touches: the disk
  // library serves one call at a time, and it reports a failure's reason
  // in the process-wide pending message text, which the backend takes
  // from there before it gives the lock back (export/backend.h). Guards
  // flushFailure too. Held only inside export/backend.cc, never while a
  // front end waits on its client or the kernel.
  std::mutex& diskLock() { return *lock_; }
  // The errno value of the export's first failed flush, 0 while none
  // failed; under diskLock (export/backend.cc).
  int& flushFailure() { return flushFailure_; }

 private:
  struct Closer {
    bool owns;
    void operator()(DiskHandle* disk) const;
  };
  std::unique_ptr<DiskHandle, Closer> disk_;
  Extent extent_;
  bool readOnly_;
  ExportSettings settings_;
  std::mutex diskLock_;
  std::mutex* lock_ = &diskLock_;  // diskLock_, or the lock shared with the disk's other exports
  int flushFailure_ = 0;
};
