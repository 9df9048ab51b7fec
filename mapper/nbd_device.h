// The kernel's Network Block Device driver as the client reaches it: open of
// the device node, ioctls on it, close. The calls go through a table of
// function pointers so that tests can run the client against a stand-in
// device that records what it was asked; the product uses the real calls.
#pragma once

#include <cstdint>

// Ioctl numbers of the NBD driver (type 0xAB) used by the client.
inline constexpr unsigned long NBD_IOC_SET_SOCK = 0xAB00;         // arg: socket descriptor
inline constexpr unsigned long NBD_IOC_SET_BLKSIZE = 0xAB01;      // arg: block size in bytes
inline constexpr unsigned long NBD_IOC_DO_IT = 0xAB03;            // serves until the driver stops
inline constexpr unsigned long NBD_IOC_CLEAR_SOCK = 0xAB04;       // detaches any socket
inline constexpr unsigned long NBD_IOC_SET_SIZE_BLOCKS = 0xAB07;  // arg: size in blocks
inline constexpr unsigned long NBD_IOC_DISCONNECT = 0xAB08;       // asks the server to end
// The block layer's read-only switch; arg: address of an int, 1 read-only,
// 0 read-write.
inline constexpr unsigned long NBD_IOC_BLKROSET = 0x125D;

// Answers as the system calls do: a descriptor or 0 on success, -1 with errno
// set on failure. `arg` carries either a number or an address, as the
// request needs.
struct NbdDeviceOps {
  int (*open)(const char* path, int flags);
  int (*ioctl)(int fd, unsigned long request, uintptr_t arg);
  int (*close)(int fd);
};

// The table in use; the real calls until NbdDevice_SetOps replaces it.
const NbdDeviceOps& NbdDevice_Ops();

// Installs `ops` (borrowed: it must outlive its use), or the real calls when
// null. Answers the table that was in use.
const NbdDeviceOps* NbdDevice_SetOps(const NbdDeviceOps* ops);
