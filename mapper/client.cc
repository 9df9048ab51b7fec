// The kernel block-device client. After the greeting and the size word the
// connected socket is handed to the NBD driver, which from then on sends the
// requests itself; this process only waits in NBD_DO_IT until the driver
// stops, then releases the device.
#include "mapper/client.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "export/nbd_ioctl.h"
#include "mapper/net.h"
#include "mapper/server.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kSectorsPerMB = 1048576 / kBlockSize;

static_assert(NBD_IOC_SET_SOCK == NBD_SET_SOCK && NBD_IOC_SET_BLKSIZE == NBD_SET_BLKSIZE &&
              NBD_IOC_DO_IT == NBD_DO_IT && NBD_IOC_CLEAR_SOCK == NBD_CLEAR_SOCK &&
              NBD_IOC_SET_SIZE_BLOCKS == NBD_SET_SIZE_BLOCKS && NBD_IOC_DISCONNECT == NBD_DISCONNECT &&
              NBD_IOC_BLKROSET == BLKROSET && NBD_IOC_BLKRRPART == BLKRRPART && NBD_IOC_SET_FLAGS == NBD_SET_FLAGS &&
              NBD_EXPORT_HAS_FLAGS == NBD_FLAG_HAS_FLAGS && NBD_EXPORT_SEND_FLUSH == NBD_FLAG_SEND_FLUSH &&
              NBD_EXPORT_SEND_FUA == NBD_FLAG_SEND_FUA && NBD_EXPORT_READ_ONLY == NBD_FLAG_READ_ONLY);

// True when the ioctl on the device node succeeded.
bool DeviceIoctl(const UniqueFd& dev, unsigned long request, uintptr_t arg) {
  return g_sys.ioctl(dev.get(), request, arg) == 0;
}

[[noreturn]] void Fail(const char* text) {
  Warning("%s", text);
  std::exit(1);
}

// Tells the server which local port the client's connection will use, so
// that it can turn away any other local user who connects. The pipe then
// stays open for as long as this process lives: its end tells the server
// that no client will come. Without a port it is closed at once, and the
// server sees it end without one.
void SendLocalPort(int sock, UniqueFd* peer) {
  if (!peer->valid()) return;
  int port = Net_LocalPort(sock);
  uint16_t word = static_cast<uint16_t>(port);
  if (port < 0 || !Net_WriteFully(peer->get(), &word, sizeof word)) peer->reset();
}

// Greeting in both directions, then the partition's size in sectors.
uint32_t Handshake(int sock) {
  char greeting[LOOP_GREETING_LEN];
  if (!Net_ReadFully(sock, greeting, sizeof greeting)) Fail("Communication failure\n");
  if (!Net_WriteFully(sock, LOOP_GREETING, LOOP_GREETING_LEN)) Fail("Communication failure\n");
  uint32_t sizeWord;
  if (!Net_ReadFully(sock, &sizeWord, sizeof sizeWord)) Fail("Communication failure\n");
  return be32toh(sizeWord);
}

// The block layer's read-only flag of the whole device. It outlives the
// mapping, so a read-only export clears it again on the way out.
void SetBlockReadOnly(const UniqueFd& dev, bool on) {
  int flag = on ? 1 : 0;
  if (!DeviceIoctl(dev, NBD_IOC_BLKROSET, reinterpret_cast<uintptr_t>(&flag))) {
    Warning("Unable to %s the network block device read-only for the kernel\n", on ? "mark" : "unmark");
  }
}

}  // namespace

void RunClient(const char* port, const char* device, bool quiet, bool readOnly, int peerFd) {
  UniqueFd peer(peerFd);
  // The port goes to the server before the connection exists, so the server
  // knows it by the time the connection waits in its queue and can turn
  // every other connection away at once.
  UniqueFd sock(Net_BindLocal());
  if (!sock.valid()) Fail("Communication failure\n");
  SendLocalPort(sock.get(), &peer);
  if (Net_ConnectBound(sock.get(), "127.0.0.1", port) != 0) Fail("Communication failure\n");

  const uint32_t sectors = Handshake(sock.get());
  if (!quiet) {
    std::printf("Client: Got partition size: %u sectors (%u MB)\n", sectors, sectors / kSectorsPerMB);
    std::fflush(stdout);
  }

  UniqueFd dev(g_sys.open(device, O_RDWR, 0));
  if (!dev.valid()) {
    Warning("Unable to open the network block device %s\n", device);
    std::exit(1);
  }
  // Fixed order: block size, then size, then the export's flags, then
  // dropping a socket an earlier use may have left behind, then the new
  // socket.
  if (!DeviceIoctl(dev, NBD_IOC_SET_BLKSIZE, kBlockSize)) Fail("Unable to issue the NBD_SET_BLKSIZE ioctl\n");
  if (!DeviceIoctl(dev, NBD_IOC_SET_SIZE_BLOCKS, sectors)) Fail("Unable to issue the NBD_SET_SIZE_BLOCKS ioctl\n");
  // The server answers flushes and FUA writes only when the same setting
  // says so; without it the driver gets no flags, as it always did, and
  // treats the device as one without a volatile cache.
  if (Config_GetBool(SERVER_FLUSH_DEFAULT, "export.flush") &&
      !DeviceIoctl(dev, NBD_IOC_SET_FLAGS, NBD_EXPORT_HAS_FLAGS | NBD_EXPORT_SEND_FLUSH | NBD_EXPORT_SEND_FUA)) {
    Fail("Unable to issue the NBD_SET_FLAGS ioctl\n");
  }
  (void)DeviceIoctl(dev, NBD_IOC_CLEAR_SOCK, 0);
  if (!DeviceIoctl(dev, NBD_IOC_SET_SOCK, static_cast<uintptr_t>(sock.get()))) {
    Fail("Unable to issue the NBD_SET_SOCK ioctl\n");
  }
  // Before the device is announced, so that no mount sees it writable.
  if (readOnly) SetBlockReadOnly(dev, true);

  std::printf("\nClient: The partition is now mapped on the %s Network Block Device.\n", device);
  std::fflush(stdout);

  // Blocks while the kernel serves the device through the socket.
  if (!DeviceIoctl(dev, NBD_IOC_DO_IT, 0)) Warning("The NBD_DO_IT ioctl returned an error\n");
  if (readOnly) SetBlockReadOnly(dev, false);
  if (!DeviceIoctl(dev, NBD_IOC_CLEAR_SOCK, 0)) Fail("Unable to issue the NBD_CLEAR_SOCK ioctl\n");
}
