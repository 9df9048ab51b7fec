// The records and numbers of the kernel's user-space block driver (ublk,
// /dev/ublk-control and /dev/ublkcN), as Linux 6.12 defines them. The
// system headers of the build host may be older than the kernel the
// program runs on (they may lack the ioctl-encoded commands and the
// unprivileged devices), so they are not used: these are the few the
// ublk front end (export/ublk.cc) needs.
#pragma once

#include <cstdint>

// Control commands (on /dev/ublk-control, in a 128-byte submission entry)
// and queue commands (on /dev/ublkcN), ioctl-encoded: type 'u', the
// command's number, the size of its record (UblkCtrlCmd or UblkIoCmd).
constexpr uint32_t UblkIoctl(uint32_t dir, uint32_t nr, uint32_t size) {
  return (dir << 30) | (size << 16) | (uint32_t{'u'} << 8) | nr;
}
inline constexpr uint32_t UBLK_IOC_READ = 2, UBLK_IOC_READWRITE = 3;

struct UblkCtrlCmd {
  uint32_t devId;      // the device, or ~0 to let ADD_DEV choose
  uint16_t queueId;    // ~0 for commands that are not about one queue
  uint16_t len;        // bytes at addr
  uint64_t addr;       // the command's record (in or out)
  uint64_t data[1];    // inline argument (START_DEV: the server's pid)
  uint16_t devPathLen; // unprivileged devices: addr starts with the
  uint16_t pad;        // path of /dev/ublkcN, this long
  uint32_t reserved;
};
static_assert(sizeof(UblkCtrlCmd) == 32);

inline constexpr uint32_t UBLK_U_CMD_GET_DEV_INFO2 = UblkIoctl(UBLK_IOC_READ, 0x12, sizeof(UblkCtrlCmd));
inline constexpr uint32_t UBLK_U_CMD_ADD_DEV = UblkIoctl(UBLK_IOC_READWRITE, 0x04, sizeof(UblkCtrlCmd));
inline constexpr uint32_t UBLK_U_CMD_DEL_DEV = UblkIoctl(UBLK_IOC_READWRITE, 0x05, sizeof(UblkCtrlCmd));
inline constexpr uint32_t UBLK_U_CMD_START_DEV = UblkIoctl(UBLK_IOC_READWRITE, 0x06, sizeof(UblkCtrlCmd));
inline constexpr uint32_t UBLK_U_CMD_STOP_DEV = UblkIoctl(UBLK_IOC_READWRITE, 0x07, sizeof(UblkCtrlCmd));
inline constexpr uint32_t UBLK_U_CMD_SET_PARAMS = UblkIoctl(UBLK_IOC_READWRITE, 0x08, sizeof(UblkCtrlCmd));
inline constexpr uint32_t UBLK_U_CMD_GET_QUEUE_AFFINITY = UblkIoctl(UBLK_IOC_READ, 0x01, sizeof(UblkCtrlCmd));

// What ADD_DEV is asked for and answers (the device's number), and what
// GET_DEV_INFO2 tells.
struct UblkDevInfo {
  uint16_t nrHwQueues;
  uint16_t queueDepth;
  uint16_t state;  // UBLK_S_DEV_*
  uint16_t pad0;
  uint32_t maxIoBufBytes;
  uint32_t devId;
  int32_t serverPid;  // the process that started the device, -1 when none
  uint32_t pad1;
  uint64_t flags;  // UBLK_F_*
  uint64_t serverFlags;
  uint32_t ownerUid;
  uint32_t ownerGid;
  uint64_t reserved1;
  uint64_t reserved2;
};
static_assert(sizeof(UblkDevInfo) == 64);

inline constexpr uint16_t UBLK_S_DEV_DEAD = 0;
inline constexpr uint16_t UBLK_S_DEV_LIVE = 1;

// The server speaks the ioctl-encoded commands.
inline constexpr uint64_t UBLK_F_CMD_IOCTL_ENCODE = 1ull << 6;
// A device any user may add, owned by that user; the kernel reads no
// partition table on it.
inline constexpr uint64_t UBLK_F_UNPRIVILEGED_DEV = 1ull << 5;
// A write reaches the server first without its data (the answer
// UBLK_IO_RES_NEED_GET_DATA); the server then names the buffer for it with
// UBLK_U_IO_NEED_GET_DATA. So the address a read was committed with is
// never written into by the next request of its tag.
inline constexpr uint64_t UBLK_F_NEED_GET_DATA = 1ull << 2;

struct UblkParamBasic {
  uint32_t attrs;  // UBLK_ATTR_*
  uint8_t logicalBsShift;
  uint8_t physicalBsShift;
  uint8_t ioOptShift;
  uint8_t ioMinShift;
  uint32_t maxSectors;
  uint32_t chunkSectors;
  uint64_t devSectors;
  uint64_t virtBoundaryMask;
};
inline constexpr uint32_t UBLK_ATTR_READ_ONLY = 1u << 0;
inline constexpr uint32_t UBLK_ATTR_VOLATILE_CACHE = 1u << 2;  // flushes are sent
inline constexpr uint32_t UBLK_ATTR_FUA = 1u << 3;             // writes may carry FUA

struct UblkParams {
  uint32_t len;    // sizeof(UblkParams)
  uint32_t types;  // UBLK_PARAM_TYPE_*
  UblkParamBasic basic;
};
inline constexpr uint32_t UBLK_PARAM_TYPE_BASIC = 1u << 0;

// One request, as the driver leaves it in the queue's shared array at the
// request's tag once a fetch completes.
struct UblkIoDesc {
  uint32_t opFlags;  // op in bits 0-7, flags above
  uint32_t nrSectors;
  uint64_t startSector;
  uint64_t addr;
};
static_assert(sizeof(UblkIoDesc) == 24);

inline constexpr uint8_t UBLK_IO_OP_READ = 0;
inline constexpr uint8_t UBLK_IO_OP_WRITE = 1;
inline constexpr uint8_t UBLK_IO_OP_FLUSH = 2;
inline constexpr uint32_t UBLK_IO_F_FUA = 1u << 13;

// The queue command: fetch a request into the buffer at addr, or commit
// the result of the one at the tag and fetch the next.
struct UblkIoCmd {
  uint16_t qId;
  uint16_t tag;
  int32_t result;  // bytes done, or a negative errno value
  uint64_t addr;
};
static_assert(sizeof(UblkIoCmd) == 16);

inline constexpr uint32_t UBLK_U_IO_FETCH_REQ = UblkIoctl(UBLK_IOC_READWRITE, 0x20, sizeof(UblkIoCmd));
inline constexpr uint32_t UBLK_U_IO_COMMIT_AND_FETCH_REQ = UblkIoctl(UBLK_IOC_READWRITE, 0x21, sizeof(UblkIoCmd));
inline constexpr uint32_t UBLK_U_IO_NEED_GET_DATA = UblkIoctl(UBLK_IOC_READWRITE, 0x22, sizeof(UblkIoCmd));

// A fetch answers 0 with a request, NEED_GET_DATA with a write whose data
// is still to be copied, or ABORT once the device stopped.
inline constexpr int32_t UBLK_IO_RES_OK = 0;
inline constexpr int32_t UBLK_IO_RES_NEED_GET_DATA = 1;

// The queues' request arrays in /dev/ublkcN: queue q's at q times the room
// of the largest queue.
inline constexpr uint32_t UBLK_MAX_QUEUE_DEPTH = 4096;
inline constexpr uint64_t UBLK_QUEUE_ARRAY_ROOM = UBLK_MAX_QUEUE_DEPTH * sizeof(UblkIoDesc);
