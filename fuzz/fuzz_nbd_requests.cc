// Fuzzes the export server's request loop with arbitrary request streams.
//
// Input: one byte of switches, then the bytes the client sends. The switches
// pick read-only mode, a disk without a write slot, and disk reads or writes
// that fail. A helper thread feeds the stream through a socket pair and
// drains the replies, while ServeRequests runs here against an in-memory
// disk. The partition runs past the disk's end and is small, so every
// accepted request stays small and fast, and any request that reached the
// disk beyond its capacity is reported as a crash.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mapper/partition.h"
#include "mapper/server.h"
#include "fuzz/feed_and_drain.h"
#include "msg/msg.h"
#include "platform/unique_fd.h"
#include "tests/support/mem_disk.h"

namespace {

constexpr uint32_t kCapacity = 256;  // sectors

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's warnings go through stdio's stderr; silence them without
  // touching descriptor 2, where the sanitizers report.
  if (std::getenv("PELNIX_FUZZ_VERBOSE") == nullptr) stderr = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t switches = data[0];
  testsupport::MemDisk& disk = fuzzsupport::SwitchedDisk(kCapacity, switches);
  PartitionRecord partition{};
  partition.start = 16;
  partition.size = 300;  // sectors 240.. of the partition lie beyond the disk

  fuzzsupport::ServeFed(data + 1, size - 1, [&](int fd) {
    ServeRequests(disk.handle(), fd, &partition, (switches & fuzzsupport::kReadOnly) != 0);
  });

  if (disk.outOfRange != 0) std::abort();
  Msg_Reset();
  return 0;
}
