// A move-only owner of a file descriptor, closing through the system-call
// table.
//
// The destructor closes the descriptor once and never retries after EINTR:
// on Linux the descriptor is released even when close is interrupted, and a
// retry could close a descriptor another part of the program just opened.
// Where the close's answer matters (a file just written), call Close() and
// check it; the destructor is only a backstop.
#pragma once

#include <utility>

#include "platform/syscall.h"

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) g_sys.close(fd_);
    fd_ = fd;
  }
  // Closes now and reports close's own answer (0 or -1 with errno).
  int Close() {
    int rc = fd_ >= 0 ? g_sys.close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};
