// Buffered reading of the export's request stream. One read of the socket
// fetches as many requests (28 bytes each) and small write payloads as have
// arrived, instead of one read per request and one per payload; the bytes
// handed out are exactly those a read of each piece in turn would give.
// Payloads too large for the buffer go straight from the socket into the
// caller's memory once the buffered bytes are used up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ConnReader {
 public:
  // Room for a burst of requests and a small write payload. Bigger is worse:
  // the buffered start of a large payload costs a copy of its own, which in
  // the benchmark made 128 KiB writes slower with a 64 KiB buffer.
  static constexpr size_t kDefaultCapacity = 4 << 10;

  // Reads `fd` (borrowed: it must outlive the reader) through g_sys.read.
  explicit ConnReader(int fd, size_t capacity = kDefaultCapacity);

  // Fills `out` with the next `count` bytes of the stream. False when the
  // stream ends first or a read fails (EINTR included), as Net_ReadFully;
  // the bytes taken up to then are gone. A count of 0 answers true.
  bool Read(void* out, size_t count);

  // Bytes read from the socket and not yet handed out.
  size_t Buffered() const { return end_ - start_; }

  // Hands out up to `max` of the buffered bytes without reading; answers
  // how many.
  size_t TakeBuffered(void* out, size_t max);

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // buf_[start_, end_) are the buffered bytes
  size_t end_ = 0;
};
