// A session over a socketpair, as pelnix-disk attach serves the kernel's
// driver: no greeting, requests from the first byte, the whole disk.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "export/export.h"
#include "export/session.h"
#include "export/transport.h"
#include "tests/support/mem_disk.h"
#include "tests/support/nbd_test_client.h"

namespace {

// A stream socket may hand over a reply in parts, so this loops until all n bytes are in; end of
// stream or an error part way gives false.
bool ReadExactly(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

TEST(SocketpairSession, ServesTheWholeDiskFromTheFirstByte) {
  testsupport::MemDisk disk(64);
  disk.FillPattern();
  ExportSettings settings;
  settings.errnoReplies = true;
  Export ex(disk.handle(), Extent{0, 64}, false, settings);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Transport transport(pair[1]);
  std::thread server([&] { ExportSession(&ex, &transport).Serve(); });

  // Sectors 60 to 63 of 64: the read ends exactly at the disk's end, the furthest one that is
  // still in range.
  const std::string read = testsupport::EncodeRequest(testsupport::kNbdCmdRead, 7, 60 * 512, 4 * 512);
  ASSERT_EQ(::write(pair[0], read.data(), read.size()), ssize_t(read.size()));
  uint8_t reply[16 + 2048];
  ASSERT_TRUE(ReadExactly(pair[0], reply, sizeof reply));
  EXPECT_EQ(std::memcmp(reply + 16, disk.Sector(60), 2048), 0);
  // The reply header is 4 bytes of magic, 4 of error and 8 of handle, so byte 15 is the last of
  // the echoed handle.
  EXPECT_EQ(reply[15], 7);
  // Past the end: EINVAL (22) in the reply, and the session goes on.
  const std::string past = testsupport::EncodeRequest(testsupport::kNbdCmdRead, 8, 63 * 512, 2 * 512);
  ASSERT_EQ(::write(pair[0], past.data(), past.size()), ssize_t(past.size()));
  // An error reply is the header alone, with no data after it; 63 + 2 = 65 sectors is one too
  // many.
  ASSERT_TRUE(ReadExactly(pair[0], reply, 16));
  EXPECT_EQ(reply[7], 22);
  const std::string disc = testsupport::EncodeRequest(testsupport::kNbdCmdDisconnect, 9, 0, 0);
  ASSERT_EQ(::write(pair[0], disc.data(), disc.size()), ssize_t(disc.size()));
  // Serve returns on the disconnect; the thread uses pair[1] until then, so the closes come after
  // the join.
  server.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
