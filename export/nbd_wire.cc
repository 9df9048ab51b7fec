// Converting NBD records at the edge.
#include "export/nbd_wire.h"

#include <endian.h>

#include <cerrno>
#include <cstring>

namespace {

// memcpy instead of a pointer cast lets `bytes` have any alignment. The bytes 00 01 00 01 give
// 0x00010001 on a host of either byte order.
uint32_t Be32(const uint8_t bytes[4]) {
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return be32toh(v);
}

uint64_t Be64(const uint8_t bytes[8]) {
  uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return be64toh(v);
}

void PutBe32(uint8_t* bytes, uint32_t value) {
  const uint32_t v = htobe32(value);
  std::memcpy(bytes, &v, sizeof v);
}

}  // namespace

void NbdWire_Put16(uint8_t* at, uint16_t value) {
  const uint16_t v = htobe16(value);
  std::memcpy(at, &v, sizeof v);
}

void NbdWire_Put32(uint8_t* at, uint32_t value) { PutBe32(at, value); }

void NbdWire_Put64(uint8_t* at, uint64_t value) {
  const uint64_t v = htobe64(value);
  std::memcpy(at, &v, sizeof v);
}

// Writes the whole header: magic at 0, flags at 4, type at 6, handle at 8, length at 16. The
// handle is copied unswapped, since the client must get back the same bytes it sent.
void NbdWire_SetStructuredReply(uint8_t* chunk, uint16_t flags, uint16_t type, const uint8_t handle[8],
                                uint32_t length) {
  PutBe32(chunk + offsetof(NbdStructuredReplyWire, magic), NBD_STRUCTURED_REPLY_MAGIC);
  NbdWire_Put16(chunk + offsetof(NbdStructuredReplyWire, flags), flags);
  NbdWire_Put16(chunk + offsetof(NbdStructuredReplyWire, type), type);
  std::memcpy(chunk + offsetof(NbdStructuredReplyWire, handle), handle, sizeof NbdStructuredReplyWire::handle);
  PutBe32(chunk + offsetof(NbdStructuredReplyWire, length), length);
}

// Nothing is validated here: the caller has to compare `magic` with NBD_REQUEST_MAGIC and check
// the range itself.
NbdRequest NbdWire_DecodeRequest(const NbdRequestWire& wire) {
  NbdRequest req;
  req.magic = Be32(wire.magic);
  req.command = Be32(wire.type) & NBD_CMD_MASK;
  // The flags stay in their high bits, so they can be tested directly against NBD_CMD_FLAG_*: a
  // type word of 0x00010001 gives command 1, a write, and flags 0x10000, FUA.
  req.flags = Be32(wire.type) & ~NBD_CMD_MASK;
  std::memcpy(req.handle, wire.handle, sizeof req.handle);
  req.from = Be64(wire.from);
  req.len = Be32(wire.len);
  return req;
}

// Each of the three reply setters touches only its own field, so they may run in any order, but a
// reply is complete only once all three fields are filled.
void NbdWire_SetReplyMagic(uint8_t* reply) { PutBe32(reply + offsetof(NbdReplyWire, magic), NBD_REPLY_MAGIC); }

void NbdWire_SetReplyError(uint8_t* reply, uint32_t error) { PutBe32(reply + offsetof(NbdReplyWire, error), error); }

void NbdWire_SetReplyHandle(uint8_t* reply, const uint8_t handle[8]) {
  std::memcpy(reply + offsetof(NbdReplyWire, handle), handle, sizeof NbdReplyWire::handle);
}

// Meant for failures only, since 0 would also fall to the default and become NBD_EINVAL. The
// result is in host order; NbdWire_SetReplyError does the swap.
uint32_t NbdWire_Error(int err) {
  switch (err) {
    case EPERM:
    case EROFS:
      return NBD_EPERM;
    case EIO:
      return NBD_EIO;
    case ENOMEM:
      return NBD_ENOMEM;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return NBD_ENOSPC;
    case EOVERFLOW:
      return NBD_EOVERFLOW;
    case ENOTSUP:
      return NBD_ENOTSUP;
    case ESHUTDOWN:
      return NBD_ESHUTDOWN;
    default:
      return NBD_EINVAL;
  }
}
