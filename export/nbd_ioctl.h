// Ioctl numbers of the kernel's Network Block Device driver (type 0xAB) and
// of the block layer, as the kernel hand-offs (pelnix-mapper's client and
// pelnix-disk attach) issue them on the device node through g_sys.ioctl.
#pragma once

inline constexpr unsigned long NBD_IOC_SET_SOCK = 0xAB00;         // arg: socket descriptor
inline constexpr unsigned long NBD_IOC_SET_BLKSIZE = 0xAB01;      // arg: block size in bytes
inline constexpr unsigned long NBD_IOC_DO_IT = 0xAB03;            // serves until the driver stops
inline constexpr unsigned long NBD_IOC_CLEAR_SOCK = 0xAB04;       // detaches any socket
inline constexpr unsigned long NBD_IOC_SET_SIZE_BLOCKS = 0xAB07;  // arg: size in blocks
inline constexpr unsigned long NBD_IOC_DISCONNECT = 0xAB08;       // asks the server to end
inline constexpr unsigned long NBD_IOC_SET_FLAGS = 0xAB0A;        // arg: the export's flags below
// The block layer's read-only switch; arg: address of an int, 1 read-only,
// 0 read-write.
inline constexpr unsigned long NBD_IOC_BLKROSET = 0x125D;
// The block layer's re-read of the partition table (BLKRRPART); no arg.
inline constexpr unsigned long NBD_IOC_BLKRRPART = 0x125F;

// Export flags for NBD_IOC_SET_FLAGS, read by the driver when NBD_DO_IT
// starts it. With SEND_FLUSH the block layer sees a volatile write cache
// and sends cache flushes as flush requests; with SEND_FUA too, a write
// that must be stable when it completes carries the FUA flag.
inline constexpr unsigned long NBD_EXPORT_HAS_FLAGS = 1u << 0;
inline constexpr unsigned long NBD_EXPORT_SEND_FLUSH = 1u << 2;
inline constexpr unsigned long NBD_EXPORT_SEND_FUA = 1u << 3;
// The device refuses writes.
inline constexpr unsigned long NBD_EXPORT_READ_ONLY = 1u << 1;
