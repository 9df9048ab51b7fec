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

// The protocol's error number for an errno value: those the protocol names
// as they are, EROFS as EPERM, EDQUOT and EFBIG as ENOSPC, every other one
// EINVAL, as a server that knows no better answers.
uint32_t NbdWire_Error(int err);
