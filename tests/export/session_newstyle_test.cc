// The fixed-newstyle request phase over a socketpair, on an in-memory disk:
// the chunks of structured replies (a read of no bytes, block status
// without a context), a FUA write after a failed flush, and the buffers a
// session keeps after large requests.
#include "export/session_newstyle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "export/export.h"
#include "export/nbd_wire.h"
#include "export/transport.h"
#include "platform/unique_fd.h"
#include "tests/support/mem_disk.h"
#include "tests/support/nbd_test_client.h"

namespace {

constexpr uint32_t kCmdWriteZeroes = 6, kCmdBlockStatus = 7;

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// One structured reply chunk as the client reads it.
struct Chunk {
  uint32_t magic = 0;
  uint16_t flags = 0, type = 0;
  uint64_t handle = 0;
  std::vector<uint8_t> payload;
  uint32_t error() const { return type == NBD_REPLY_TYPE_ERROR ? static_cast<uint32_t>(Get(payload.data(), 4)) : 0; }
};

// A session of one export over a socketpair, serving in its own thread;
// after each request it records the bytes its buffers hold.
class NewstyleSessionTest : public ::testing::Test {
 protected:
  void Start(uint32_t sectors, bool structured, bool baseAllocation = false) {
    disk_ = std::make_unique<testsupport::MemDisk>(sectors);
    disk_->FillPattern();
    ex_ = std::make_unique<Export>(disk_->handle(), Extent{0, sectors}, false, ExportSettings{});
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client_.reset(pair[0]);
    server_ = pair[1];
    thread_ = std::thread([this, structured, baseAllocation] {
      Transport transport(server_);
      NewstyleSession session(ex_.get(), &transport, structured, baseAllocation);
      while (session.ServeOne()) held_.push_back(session.heldBytes());
    });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      Send(testsupport::kNbdCmdDisconnect, 0, 0);
      thread_.join();
      ::close(server_);
    }
  }

  void Send(uint32_t type, uint64_t from, uint32_t len, const std::vector<uint8_t>& data = {}) {
    std::string r = testsupport::EncodeRequest(type, ++handle_, from, len);
    r.append(data.begin(), data.end());
    ASSERT_TRUE(Transport_SendAll(client_.get(), r.data(), r.size()));
  }
  bool ReadAll(void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
      const ssize_t r = ::read(client_.get(), p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  Chunk ReadChunk() {
    uint8_t h[20];
    Chunk c;
    if (!ReadAll(h, sizeof h)) return c;
    c.magic = static_cast<uint32_t>(Get(h, 4));
    c.flags = static_cast<uint16_t>(Get(h + 4, 2));
    c.type = static_cast<uint16_t>(Get(h + 6, 2));
    c.handle = Get(h + 8, 8);
    c.payload.resize(Get(h + 16, 4));
    if (!ReadAll(c.payload.data(), c.payload.size())) c.magic = 0;
    return c;
  }
  // A simple reply: its error word, the data (`len` bytes) behind it when 0.
  uint32_t ReadSimple(uint32_t len, std::vector<uint8_t>* data = nullptr) {
    uint8_t h[16];
    if (!ReadAll(h, sizeof h) || Get(h, 4) != testsupport::kNbdReplyMagic) return ~0u;
    const uint32_t err = static_cast<uint32_t>(Get(h + 4, 4));
    std::vector<uint8_t> got(err == 0 ? len : 0);
    if (!ReadAll(got.data(), got.size())) return ~0u;
    if (data != nullptr) *data = std::move(got);
    return err;
  }

  std::unique_ptr<testsupport::MemDisk> disk_;
  std::unique_ptr<Export> ex_;
  UniqueFd client_;
  int server_ = -1;
  std::thread thread_;
  uint64_t handle_ = 0;
  std::vector<size_t> held_;  // read after the thread ends
};

// Every chunk describes at least one byte: a read of none is answered with
// a NONE chunk, a block status without a selected context with an EINVAL
// error chunk, and the connection goes on.
TEST_F(NewstyleSessionTest, StructuredRepliesAnswerEmptyReadsAndMissingContexts) {
  Start(64, true);
  struct Case {
    const char* what;
    uint32_t type;
    uint64_t from;
    uint32_t len;
    uint16_t chunkType;
    uint32_t payloadLen, error;
  };
  const Case cases[] = {
      {"a read of no bytes", testsupport::kNbdCmdRead, 0, 0, NBD_REPLY_TYPE_NONE, 0, 0},
      {"a read of no bytes at the end", testsupport::kNbdCmdRead, 64 * 512, 0, NBD_REPLY_TYPE_NONE, 0, 0},
      {"block status without a context", kCmdBlockStatus, 0, 512, NBD_REPLY_TYPE_ERROR, 0, NBD_EINVAL},
      {"a read of one byte", testsupport::kNbdCmdRead, 5, 1, NBD_REPLY_TYPE_OFFSET_DATA, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Send(c.type, c.from, c.len);
    const Chunk got = ReadChunk();
    ASSERT_EQ(got.magic, NBD_STRUCTURED_REPLY_MAGIC);
    EXPECT_EQ(got.flags, NBD_REPLY_FLAG_DONE);
    EXPECT_EQ(got.type, c.chunkType);
    EXPECT_EQ(got.handle, handle_);
    EXPECT_EQ(got.error(), c.error);
    if (c.chunkType != NBD_REPLY_TYPE_ERROR) {
      EXPECT_EQ(got.payload.size(), c.payloadLen);
    }
  }
}

TEST_F(NewstyleSessionTest, SimpleRepliesAnswerAnEmptyReadWithoutData) {
  Start(64, false);
  Send(testsupport::kNbdCmdRead, 0, 0);
  EXPECT_EQ(ReadSimple(0), 0u);
  Send(testsupport::kNbdCmdRead, 3, 2);
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadSimple(2, &data), 0u);
  EXPECT_EQ(std::memcmp(data.data(), disk_->Sector(0) + 3, 2), 0);
}

// A failed flush may have lost the writes before it: every later FUA write
// and flush of the export says so, whichever request asks, although the
// disk's own flush would now succeed.
TEST_F(NewstyleSessionTest, FuaWritesFailAfterAFailedFlush) {
  Start(64, true);
  const std::vector<uint8_t> data(1000, 'w');
  Send(testsupport::kNbdCmdWrite, 100, 1000, data);
  EXPECT_EQ(ReadChunk().type, NBD_REPLY_TYPE_NONE);
  disk_->flushAnswer = EIO;
  Send(testsupport::kNbdCmdFlush, 0, 0);
  EXPECT_EQ(ReadChunk().error(), NBD_EIO);
  disk_->flushAnswer = 0;  // a later sync would succeed, and tell nothing
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t len;
    uint32_t error;
  };
  const Case cases[] = {
      {"an unaligned FUA write", testsupport::kNbdCmdWrite | testsupport::kNbdCmdFlagFua, 1000, NBD_EIO},
      {"an aligned FUA write", testsupport::kNbdCmdWrite | testsupport::kNbdCmdFlagFua, 512, NBD_EIO},
      {"a FUA zeroing", kCmdWriteZeroes | testsupport::kNbdCmdFlagFua, 512, NBD_EIO},
      {"a flush", testsupport::kNbdCmdFlush, 0, NBD_EIO},
      {"a write without FUA", testsupport::kNbdCmdWrite, 512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool write = (c.type & 0xffff) == testsupport::kNbdCmdWrite;
    Send(c.type, c.type == testsupport::kNbdCmdFlush ? 0 : 512, c.len,
         write ? std::vector<uint8_t>(c.len, 'f') : std::vector<uint8_t>{});
    EXPECT_EQ(ReadChunk().error(), c.error);
  }
}

// And a FUA write whose flush fails is such a failed flush.
TEST_F(NewstyleSessionTest, AFuaWriteWhoseFlushFailedFailsLaterFlushes) {
  Start(64, true);
  disk_->flushAnswer = EIO;
  Send(testsupport::kNbdCmdWrite | testsupport::kNbdCmdFlagFua, 512, 512, std::vector<uint8_t>(512, 'f'));
  EXPECT_EQ(ReadChunk().error(), NBD_EIO);
  disk_->flushAnswer = 0;
  Send(testsupport::kNbdCmdFlush, 0, 0);
  EXPECT_EQ(ReadChunk().error(), NBD_EIO);
}

// A connection that asked for 32 MiB once keeps no more than a modest
// buffer afterwards; what it asks of that size still works.
TEST_F(NewstyleSessionTest, LargeRequestsGiveTheirBuffersBack) {
  constexpr uint32_t kLarge = kNewstyleMaxPayload;
  Start(kLarge / 512 + 2, true);
  const std::vector<uint8_t> data(kLarge, 'L');
  Send(testsupport::kNbdCmdWrite, 3, kLarge, data);  // unaligned: through the scratch buffer
  EXPECT_EQ(ReadChunk().type, NBD_REPLY_TYPE_NONE);
  for (const uint64_t from : {uint64_t{1}, uint64_t{0}}) {
    Send(testsupport::kNbdCmdRead, from, kLarge);
    const Chunk got = ReadChunk();
    ASSERT_EQ(got.type, NBD_REPLY_TYPE_OFFSET_DATA);
    ASSERT_EQ(got.payload.size(), 8u + kLarge);
    EXPECT_EQ(std::memcmp(got.payload.data() + 8 + (from == 1 ? 2 : 3), data.data(), kLarge - 3), 0);
  }
  Send(testsupport::kNbdCmdRead, 0, 4096);
  EXPECT_EQ(ReadChunk().payload.size(), 8u + 4096);
  Send(testsupport::kNbdCmdDisconnect, 0, 0);
  thread_.join();
  ::close(server_);
  ASSERT_EQ(held_.size(), 4u);
  for (size_t i = 0; i < held_.size(); ++i) EXPECT_LE(held_[i], 2 * kNewstyleKeptBuffer + 8192) << "after request " << i;
}

}  // namespace
