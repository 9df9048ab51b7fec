// The NBD transmission records as they travel, converted at the edge: the
// 28-byte request and the 16-byte reply, all numbers big-endian, and the
// mapping of errno values to the reply's error numbers.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
inline constexpr uint32_t NBD_REPLY_MAGIC = 0x67446698;
// The error word of pelnix-mapper's failed replies, which its own client
// and the kernel's driver take as a failure.
inline constexpr uint32_t NBD_REPLY_FAILED = 0xFFFFFFFF;

// The command is the low 16 bits of the type word; the high bits are flags.
inline constexpr uint32_t NBD_CMD_MASK = 0xFFFF;
inline constexpr uint32_t NBD_CMD_READ = 0;
inline constexpr uint32_t NBD_CMD_WRITE = 1;
inline constexpr uint32_t NBD_CMD_DISC = 2;
inline constexpr uint32_t NBD_CMD_FLUSH = 3;
inline constexpr uint32_t NBD_CMD_FLAG_FUA = 1u << 16;
// The fixed-newstyle transmission's further commands and flags.
inline constexpr uint32_t NBD_CMD_TRIM = 4;
inline constexpr uint32_t NBD_CMD_WRITE_ZEROES = 6;
inline constexpr uint32_t NBD_CMD_BLOCK_STATUS = 7;
inline constexpr uint32_t NBD_CMD_FLAG_NO_HOLE = 1u << 17;
inline constexpr uint32_t NBD_CMD_FLAG_REQ_ONE = 1u << 19;

// Transmission flags of an export (the negotiation sends them).
inline constexpr uint16_t NBD_FLAG_HAS_FLAGS = 1 << 0;
inline constexpr uint16_t NBD_FLAG_READ_ONLY = 1 << 1;
inline constexpr uint16_t NBD_FLAG_SEND_FLUSH = 1 << 2;
inline constexpr uint16_t NBD_FLAG_SEND_FUA = 1 << 3;
inline constexpr uint16_t NBD_FLAG_SEND_TRIM = 1 << 5;
inline constexpr uint16_t NBD_FLAG_SEND_WRITE_ZEROES = 1 << 6;
inline constexpr uint16_t NBD_FLAG_CAN_MULTI_CONN = 1 << 8;

// Structured replies: chunks of a 20-byte header and a payload.
inline constexpr uint32_t NBD_STRUCTURED_REPLY_MAGIC = 0x668e33ef;
inline constexpr uint16_t NBD_REPLY_FLAG_DONE = 1 << 0;
inline constexpr uint16_t NBD_REPLY_TYPE_NONE = 0;
inline constexpr uint16_t NBD_REPLY_TYPE_OFFSET_DATA = 1;
inline constexpr uint16_t NBD_REPLY_TYPE_BLOCK_STATUS = 5;
inline constexpr uint16_t NBD_REPLY_TYPE_ERROR = 0x8001;
// base:allocation's flags of a block status descriptor.
inline constexpr uint32_t NBD_STATE_HOLE = 1 << 0;
inline constexpr uint32_t NBD_STATE_ZERO = 1 << 1;

// The protocol's error numbers.
inline constexpr uint32_t NBD_EPERM = 1;
inline constexpr uint32_t NBD_EIO = 5;
inline constexpr uint32_t NBD_ENOMEM = 12;
inline constexpr uint32_t NBD_EINVAL = 22;
inline constexpr uint32_t NBD_ENOSPC = 28;
inline constexpr uint32_t NBD_EOVERFLOW = 75;
inline constexpr uint32_t NBD_ENOTSUP = 95;
inline constexpr uint32_t NBD_ESHUTDOWN = 108;

struct NbdRequestWire {
  uint8_t magic[4];
  uint8_t type[4];
  uint8_t handle[8];
  uint8_t from[8];
  uint8_t len[4];
};
static_assert(sizeof(NbdRequestWire) == 28);

struct NbdReplyWire {
  uint8_t magic[4];
  uint8_t error[4];
  uint8_t handle[8];
};
static_assert(sizeof(NbdReplyWire) == 16);

struct NbdStructuredReplyWire {
  uint8_t magic[4];
  uint8_t flags[2];
  uint8_t type[2];
  uint8_t handle[8];
  uint8_t length[4];
};
static_assert(sizeof(NbdStructuredReplyWire) == 20);

// One request in host order.
struct NbdRequest {
  uint32_t magic;
  uint32_t command;  // the type word's low bits
  uint32_t flags;    // the type word's high bits, in place
  uint8_t handle[8];
  uint64_t from;
  uint32_t len;
};

NbdRequest NbdWire_DecodeRequest(const NbdRequestWire& wire);

// Fills the reply record at `reply` (16 bytes, any alignment).
void NbdWire_SetReplyMagic(uint8_t* reply);
void NbdWire_SetReplyError(uint8_t* reply, uint32_t error);
void NbdWire_SetReplyHandle(uint8_t* reply, const uint8_t handle[8]);

// Fills the structured reply chunk header at `chunk` (20 bytes, any
// alignment) for a payload of `length` bytes.
void NbdWire_SetStructuredReply(uint8_t* chunk, uint16_t flags, uint16_t type, const uint8_t handle[8],
                                uint32_t length);

// A big-endian number into 2, 4 or 8 bytes at `at` (any alignment).
void NbdWire_Put16(uint8_t* at, uint16_t value);
void NbdWire_Put32(uint8_t* at, uint32_t value);
void NbdWire_Put64(uint8_t* at, uint64_t value);

// The protocol's error number for an errno value: those the protocol names
// as they are, EROFS as EPERM, EDQUOT and EFBIG as ENOSPC, every other one
// EINVAL, as a server that knows no better answers.
uint32_t NbdWire_Error(int err);
