// What a session talks over: a connected stream socket (today the loopback
// TCP connection of the kernel hand-off; a UNIX socket or a socketpair
// alike), read through a buffer so that a burst of requests costs one read,
// and written whole. The descriptor is borrowed: it must outlive the
// transport, which never closes it.
//
// Every wait on it sits in a wait window: hooks the tool installs, process-
// wide, so that its termination signal can end the process at once while a
// session waits, and never while it works (pelnix-mapper's TermWindow).
#pragma once

#include <atomic>
#include <cstddef>

#include "export/conn_reader.h"

struct TransportWaitHooks {
  void (*enter)();
  void (*leave)();
};

// Installs the hooks every wait of every transport runs in; either may be
// null, and both are by default.
void Transport_SetWaitHooks(TransportWaitHooks hooks);

// One wait window: enter at construction, leave at destruction.
class TransportWait {
 public:
  TransportWait();
  ~TransportWait();
  TransportWait(const TransportWait&) = delete;
  TransportWait& operator=(const TransportWait&) = delete;
};

// Writes all `count` bytes to `fd`, going on after short writes; false at
// the first failed or empty one. A socket is written with send() and
// MSG_NOSIGNAL, so a closed peer fails the write with EPIPE instead of
// raising SIGPIPE; a descriptor that is no socket (a pipe, a file) takes
// plain writes. No wait window of its own.
bool Transport_SendAll(int fd, const void* buf, size_t count);

// A byte stream laid over the socket after the connection was upgraded
// (TLS): `read` and `write` move exactly `count` bytes through `session`,
// false at its end or an error.
struct TransportStream {
  void* session;
  bool (*read)(void* session, void* buf, size_t count);
  bool (*write)(void* session, const void* buf, size_t count);
};

class Transport {
 public:
  explicit Transport(int fd);

  int fd() const { return fd_; }
  // A stream socket, on which a reply may leave in several calls (splice)
  // without the peer seeing any difference.
  bool isStream() const { return stream_; }

  // The next `count` bytes of the stream, false when it ends first or a read
  // fails. The window opens also when they are buffered already, so a
  // pending termination signal is acted on before every request, as when
  // each piece was a read of its own.
  bool Receive(void* buf, size_t count);
  // Up to `max` of the bytes read and not yet handed out, without reading.
  size_t TakeBuffered(void* out, size_t max) { return reader_.TakeBuffered(out, max); }
  // All `count` bytes, false when a write fails.
  bool Send(const void* buf, size_t count);

  // Bytes read from the socket and not yet handed out.
  size_t Buffered() const { return reader_.Buffered(); }

  // From now on every Receive and Send goes through `stream` (borrowed: it
  // must outlive the transport), which reads and writes the socket itself;
  // no longer a stream socket for the splice paths. The caller makes sure
  // nothing is buffered (Buffered() == 0): those bytes came before the
  // upgrade and would be lost.
  void UseStream(const TransportStream& stream);

  // `ending` (borrowed; null: never) is set when the server shuts down; a
  // session answers what it reads from then on with that news.
  void SetEnding(const std::atomic<bool>* ending) { ending_ = ending; }
  bool Ending() const { return ending_ != nullptr && ending_->load(std::memory_order_relaxed); }

 private:
  int fd_;
  bool stream_;
  ConnReader reader_;
  TransportStream over_{};  // set by UseStream
  const std::atomic<bool>* ending_ = nullptr;
};
