// Fuzzes a fixed-newstyle connection from its first byte: the negotiation
// (options of any length and number, STARTTLS without TLS, meta contexts)
// and then the request phase (structured or simple replies, unaligned
// reads and writes, zeroing, block status, unknown commands and flags).
//
// Input: one byte of switches, then the bytes the client sends. The
// switches pick a read-only serve, a disk without a write slot, and disk
// reads or writes that fail. A helper thread feeds the stream through a
// socket pair and drains the replies while the connection is served here
// against an in-memory disk, with a partition export that runs past the
// disk's end; any request that reached the disk beyond its capacity is
// reported as a crash.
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

#include "export/connection.h"
#include "fuzz/feed_and_drain.h"
#include "fuzz/quiet_front_end.h"
#include "msg/msg.h"
#include "platform/unique_fd.h"
#include "tests/support/mem_disk.h"

namespace {

constexpr uint32_t kCapacity = 256;  // sectors

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("PELNIX_FUZZ_VERBOSE") == nullptr) stderr = std::fopen("/dev/null", "w");
  fuzzsupport::InstallQuietFrontEnd();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t switches = data[0];
  testsupport::MemDisk& disk = fuzzsupport::SwitchedDisk(kCapacity, switches);
  // "" the whole disk; "1" a partition whose last sectors lie beyond it.
  const std::vector<ConnectionExport> exports = {{"", "whole", Extent{0, kCapacity}}, {"1", "part", Extent{16, 300}}};
  ConnectionServer server(disk.handle(), exports, (switches & fuzzsupport::kReadOnly) != 0, true, nullptr);

  fuzzsupport::ServeFed(data + 1, size - 1, [&](int fd) { server.Serve(fd); });

  if (disk.outOfRange != 0) std::abort();
  Msg_Reset();
  return 0;
}
