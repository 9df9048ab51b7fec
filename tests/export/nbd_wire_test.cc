// The NBD records at the edge, against the test client's own encoding: a
// request decodes field by field (the type word split into command and
// flags, the 64-bit offset whole), a reply is the 16 bytes a client reads,
// and errno values map to the protocol's error numbers.
#include "export/nbd_wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/nbd_test_client.h"

namespace {

TEST(NbdWire, RequestDecodesFieldByField) {
  const std::string bytes = testsupport::EncodeRequest(0x00010001, 0x1122334455667788ull, 0x0000000100000200ull, 4096);
  NbdRequestWire wire;
  ASSERT_EQ(bytes.size(), sizeof wire);
  std::memcpy(&wire, bytes.data(), sizeof wire);
  const NbdRequest req = NbdWire_DecodeRequest(wire);
  EXPECT_EQ(req.magic, NBD_REQUEST_MAGIC);
  EXPECT_EQ(req.command, NBD_CMD_WRITE);
  EXPECT_EQ(req.flags, NBD_CMD_FLAG_FUA);
  EXPECT_EQ(req.from, 4294967808ull);
  EXPECT_EQ(req.len, 4096u);
  EXPECT_EQ(std::memcmp(req.handle, bytes.data() + 8, 8), 0);
}

TEST(NbdWire, ReplyIsTheSixteenBytesAClientReads) {
  uint8_t reply[sizeof(NbdReplyWire)] = {};
  const uint8_t handle[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  NbdWire_SetReplyMagic(reply);
  NbdWire_SetReplyError(reply, NBD_REPLY_FAILED);
  NbdWire_SetReplyHandle(reply, handle);
  const uint8_t want[16] = {0x67, 0x44, 0x66, 0x98, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(reply, want, sizeof want), 0);
  NbdWire_SetReplyError(reply, NBD_ENOSPC);
  EXPECT_EQ(reply[7], 28);
}

TEST(NbdWire, ErrnoBecomesTheProtocolsNumber) {
  const struct {
    int err;
    uint32_t nbd;
  } kCases[] = {{EPERM, 1},  {EROFS, 1},  {EIO, 5},        {ENOMEM, 12},  {EINVAL, 22},     {ENOSPC, 28},
                {EDQUOT, 28}, {EFBIG, 28}, {EOVERFLOW, 75}, {ENOTSUP, 95}, {ESHUTDOWN, 108}, {EBADF, 22},
                {0x7FFF, 22}};
  for (const auto& c : kCases) EXPECT_EQ(NbdWire_Error(c.err), c.nbd) << c.err;
}

}  // namespace
