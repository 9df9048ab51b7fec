// Buffered reading of the request stream; see conn_reader.h.
#include "export/conn_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/syscall.h"

ConnReader::ConnReader(int fd, size_t capacity) : fd_(fd), buf_(capacity) {}

size_t ConnReader::TakeBuffered(void* out, size_t max) {
  const size_t n = std::min(max, Buffered());
  if (n > 0) std::memcpy(out, buf_.data() + start_, n);
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
  return n;
}

bool ConnReader::Read(void* out, size_t count) {
  auto* p = static_cast<uint8_t*>(out);
  size_t n = TakeBuffered(p, count);
  p += n;
  count -= n;
  // The buffer is empty from here on while bytes are still wanted.
  while (count > 0) {
    if (count >= buf_.size()) {
      // A large payload: straight into its place.
      ssize_t got = g_sys.read(fd_, p, count);
      if (got <= 0) return false;  // end of stream, or any error
      p += got;
      count -= static_cast<size_t>(got);
      continue;
    }
    ssize_t got = g_sys.read(fd_, buf_.data(), buf_.size());
    if (got <= 0) return false;
    end_ = static_cast<size_t>(got);
    n = TakeBuffered(p, count);
    p += n;
    count -= n;
  }
  return true;
}
