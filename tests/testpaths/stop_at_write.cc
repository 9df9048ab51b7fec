// Linked only into the test build's copy of pelnix-disk: when
// PELNIX_TEST_STOP_AT_WRITE is N, the process stops itself (SIGSTOP) right
// after its N-th pwrite or copy_file_range, so that a test can send it a
// signal in the middle of an operation without racing it. The product
// binary has no such switch.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/syscall.h"

namespace {

long g_stopAt = 0;
long g_calls = 0;
ssize_t (*g_pwrite)(int, const void*, size_t, off_t) = nullptr;
ssize_t (*g_copy)(int, off_t*, int, off_t*, size_t, unsigned) = nullptr;

void Counted() {
  if (++g_calls == g_stopAt) kill(getpid(), SIGSTOP);
}

ssize_t StoppingPwrite(int fd, const void* buf, size_t count, off_t offset) {
  ssize_t n = g_pwrite(fd, buf, count, offset);
  Counted();
  return n;
}

ssize_t StoppingCopy(int in, off_t* inAt, int out, off_t* outAt, size_t count, unsigned flags) {
  ssize_t n = g_copy(in, inAt, out, outAt, count, flags);
  Counted();
  return n;
}

const bool g_installed = [] {
  const char* at = std::getenv("PELNIX_TEST_STOP_AT_WRITE");
  if (at == nullptr) return false;
  g_stopAt = std::atol(at);
  g_pwrite = g_sys.pwrite;
  g_copy = g_sys.copy_file_range;
  g_sys.pwrite = StoppingPwrite;
  g_sys.copy_file_range = StoppingCopy;
  return true;
}();

}  // namespace
