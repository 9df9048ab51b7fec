// One connection's session: its request loop over a transport, with its own
// buffers and splice pipe, serving the export it borrows (which remembers a
// failed flush for all its sessions). Nothing of it is process-wide, so a process may
// run several sessions over one export, each in its own thread.
//
// Follow one request: the transport hands over 28 bytes, nbd_wire decodes
// them, the session makes them a Request, the request module checks
// length, alignment, range and read-only and moves the data through the
// backend (or the session maps it to the disk's files for the splice
// paths) and answers an errno, and the session warns and sends the reply.
// Every reply goes out completely before the next request is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disklib/diskmap.h"
#include "export/nbd_wire.h"
#include "export/request.h"
#include "platform/unique_fd.h"

class Export;
class Transport;

class ExportSession {
 public:
  // Both borrowed for the session's life.
  ExportSession(Export* ex, Transport* transport);

  // Serves requests until the stream ends, a send fails, a request has a
  // wrong magic number or the client disconnects. The splice paths are on
  // only where the export's settings and the transport allow; SIGPIPE is
  // blocked in this thread while replies may leave from files.
  void Serve();

  // Serves one request; false when the session must end.
  bool ServeOne();

 private:
  uint8_t* Data() { return buf_.data() + sizeof(NbdReplyWire); }
  bool SendReply(size_t dataLen);
  // The error word of a failed request's reply: the protocol's number for
  // its errno, or NBD_REPLY_FAILED for every failure but a flush's where
  // the export keeps pelnix-mapper's stream (ExportSettings::errnoReplies).
  uint32_t ErrorWord(const RequestAnswer& answer) const;
  bool SendError(uint32_t error);
  bool Answer(const Request& req, const RequestAnswer& answer);
  bool ServeRead(const Request& req);
  bool MakePipe();
  int ReceiveIntoPipe(uint32_t len, size_t* headLen);
  bool ServeWrite(const Request& req, bool readOnly);

  Export* ex_;
  Transport* transport_;
  bool fromFiles_;  // read replies sent from the disk's files where they can be
  bool toFiles_;    // rewrites spliced from the socket into the files where they can be
  bool flushes_;    // flush requests and the FUA flag are served
  UniqueFd pipeRead_, pipeWrite_;  // the splice pipe, made at first use; empty between requests
  size_t pipeCapacity_ = 0;
  std::vector<DiskExtent> extents_;
  // The reply header sits directly before the data, so a read reply leaves
  // in one write of 16 + len bytes.
  std::vector<uint8_t> buf_;
};
