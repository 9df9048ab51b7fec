// A whole disk on a kernel NBD device, served over a socketpair.
#include "disktool/attach.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <functional>
#include <thread>

#include "config/config.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "disklib/disk_failure.h"
#include "disktool/frontend.h"
#include "disktool/snapshot.h"
#include "export/export.h"
#include "export/extent.h"
#include "export/nbd_ioctl.h"
#include "export/session.h"
#include "export/transport.h"
#include "export/ublk.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

constexpr uint32_t kBlockSize = 512;

int Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int Fail(const char* fmt, ...) {
  if (Msg_HasPending()) Msg_PostPending(MSG_ERROR);
  va_list ap;
  va_start(ap, fmt);
  std::fputs("pelnix-disk: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 1;
}

// "nbd3" of "/dev/nbd3", or "" when the name is no NBD device node.
std::string DeviceName(const std::string& device) {
  const size_t slash = device.rfind('/');
  const std::string base = slash == std::string::npos ? device : device.substr(slash + 1);
  if (base.size() < 4 || base.compare(0, 3, "nbd") != 0) return "";
  for (size_t i = 3; i < base.size(); ++i) {
    if (base[i] < '0' || base[i] > '9') return "";
  }
  return base;
}

// What /sys/block/NAME/FILE reads, less its line end; false when it cannot
// be read (the driver shows no such file).
bool ReadSysBlock(const std::string& name, const char* file, std::string* value) {
  UniqueFd fd(g_sys.open(("/sys/block/" + name + "/" + file).c_str(), O_RDONLY, 0));
  if (!fd.valid()) return false;
  char buf[32] = {};
  const ssize_t n = g_sys.read(fd.get(), buf, sizeof buf - 1);
  value->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!value->empty() && (value->back() == '\n' || value->back() == ' ')) value->pop_back();
  return true;
}

// The process the driver says serves the device, or "" when none does.
std::string ServingPid(const std::string& name) {
  std::string pid;
  if (!ReadSysBlock(name, "pid", &pid)) return "";
  return pid.empty() ? "?" : pid;
}

bool Ioctl(int fd, unsigned long request, uintptr_t arg) { return g_sys.ioctl(fd, request, arg) == 0; }

void SetBlockReadOnly(int dev, bool on) {
  int flag = on ? 1 : 0;
  if (!Ioctl(dev, NBD_IOC_BLKROSET, reinterpret_cast<uintptr_t>(&flag))) {
    std::fprintf(stderr, "pelnix-disk: unable to %s the device read-only for the kernel\n", on ? "mark" : "unmark");
  }
}

struct DiskCloser {
  void operator()(DiskHandle* disk) const { disk->close(disk); }
};
using DiskPtr = std::unique_ptr<DiskHandle, DiskCloser>;

// The disk as the device serves it: the disk itself (its writer lock, or
// its reader lock when read-only), or for a snapshot a temporary child of
// it that takes the writes and is gone with its handle.
DiskHandle* OpenServed(const DiskToolOptions& opts) {
  const char* name = opts.args[0].c_str();
  const bool writable = !opts.readOnly && !opts.snapshot;
  DiskHandle* disk = Disk_Open(name, writable, writable);
  if (disk == nullptr || !opts.snapshot) return disk;
  return DiskTool_OpenSnapshot(disk);  // owns the disk below it
}

// True when the nbd module may make partition devices (max_part above 0).
bool PartitionDevicesAllowed() {
  UniqueFd fd(g_sys.open("/sys/module/nbd/parameters/max_part", O_RDONLY, 0));
  char c = '1';
  if (fd.valid() && g_sys.read(fd.get(), &c, 1) != 1) c = '1';
  return c != '0';
}

// Waits for a termination signal (blocked in every thread) until `done`,
// and answers each with `stop`, which makes the device go away once the
// requests under way are answered. `between`, when given, runs before each
// wait of a twentieth of a second.
void WaitForSignals(const std::atomic<bool>* done, std::atomic<int>* got, const std::function<void()>& stop,
                    const std::function<void()>& between = {}) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  const timespec tick{0, 50 * 1000 * 1000};
  while (!done->load()) {
    if (between) between();
    siginfo_t info;
    const int sig = g_sys.sigtimedwait(&set, &info, &tick);
    if (sig > 0) {
      got->store(sig);
      stop();
    }
  }
}

// The NBD waiter: the driver's disconnect answers a signal, and NBD_DO_IT
// then returns in the main thread.
//
// Between the waits it has the kernel read the device's partition table
// once the driver serves it (Attach_RereadPartitions). A re-read the kernel
// refuses is asked for again until it takes one, for a bounded number of
// ticks.
void WaitForSignalsNbd(int dev, const std::string& device, uint64_t sectors, const std::atomic<bool>* done,
                       std::atomic<int>* got) {
  int rescans = PartitionDevicesAllowed() ? 300 : 0;
  WaitForSignals(
      done, got,
      [&] {
        rescans = 0;
        Ioctl(dev, NBD_IOC_DISCONNECT, 0);
      },
      [&] {
        if (rescans <= 0) return;
        switch (Attach_RereadPartitions(device, sectors)) {
          case AttachReread::kNotYet:
            break;
          case AttachReread::kRefused:
            --rescans;
            break;
          case AttachReread::kTaken:
            rescans = 0;
            break;
        }
      });
}

// Told to the parent of --fork once the device is served: the device's
// path and a newline, or the end of the pipe when it never will be. The
// server then lets go of the caller's standard descriptors (its terminal,
// or the pipe of a command substitution that waits for their end).
void TellReady(UniqueFd* ready, const std::string& device) {
  if (!ready->valid()) return;
  const std::string line = device + "\n";
  (void)g_sys.write(ready->get(), line.data(), line.size());
  ready->reset();
  UniqueFd null(g_sys.open("/dev/null", O_RDWR, 0));
  if (null.valid()) {
    for (int fd = 0; fd < 3; ++fd) (void)g_sys.dup2(null.get(), fd);
  }
}

// The export of the whole disk as attach serves it, or null after the
// message. A server gives a failed request up and goes on; nobody is asked.
std::unique_ptr<Export> OpenExport(const DiskToolOptions& opts) {
  DiskPtr disk(OpenServed(opts));
  if (disk == nullptr) {
    // One line about the disk: why it cannot be attached.
    const std::string why = Msg_HasPending() ? DiskTool_OneLine(Msg_PendingText()) : "";
    Msg_Reset();
    DiskTool_Reportf("cannot attach%s%s", why.empty() ? "" : ": ", why.c_str());
    return nullptr;
  }
  Disk_SetFailurePolicy(Disk_FailGiveUp);
  ExportSettings settings;
  settings.sendfileReads = Config_GetBool(false, "export.sendfile");
  settings.spliceWrites = Config_GetBool(true, "export.splice");
  settings.flushes = Config_GetBool(true, "export.flush");
  settings.errnoReplies = true;  // the kernel's driver takes the errno values
  const uint64_t sectors = disk->capacity;
  return std::make_unique<Export>(disk.release(), Extent{0, sectors}, opts.readOnly, settings, true);
}

// What happened is a message, not a result: standard error, and -q hides it.
void SayAttached(const DiskToolOptions& opts, const std::string& device, bool readOnly) {
  if (opts.progress == DiskToolProgress::kNever) return;
  std::fprintf(stderr, "pelnix-disk: %s is attached to %s%s\n", opts.args[0].c_str(), device.c_str(),
               readOnly ? " (read-only)" : opts.snapshot ? " (snapshot: writes are dropped at the end)" : "");
}

// The end of a served disk: its writes made stable, and the farewell.
int Detached(const DiskToolOptions& opts, const std::string& device, Export* ex) {
  if (int flushErr = Disk_Flush(ex->disk()); flushErr != 0) {
    return Fail("the writes to %s may not be stable: %s\n", opts.args[0].c_str(), std::strerror(flushErr));
  }
  if (opts.progress != DiskToolProgress::kNever) {
    std::fprintf(stderr, "pelnix-disk: %s is detached from %s\n", opts.args[0].c_str(), device.c_str());
  }
  return 0;
}

// The queues of a ublk device when --queues does not say: one per
// processor.
unsigned DefaultQueues() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n > 64 ? 64 : n;
}

// attach --ublk: a new ublk device served by a thread per queue, while
// the main thread waits for the device to go away.
int ServeUblk(const DiskToolOptions& opts, UniqueFd ready) {
  std::unique_ptr<Export> ex = OpenExport(opts);
  if (ex == nullptr) return 1;
  // Termination signals go to the waiting thread alone: blocked before
  // the queue threads start, which inherit the mask.
  sigset_t set, old;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  g_sys.pthread_sigmask(SIG_BLOCK, &set, &old);
  UblkSettings settings;
  settings.queues = opts.queues != 0 ? opts.queues : DefaultQueues();
  settings.unprivileged = g_sys.geteuid() != 0;
  std::string why;
  auto dev = std::make_unique<UblkDevice>(ex.get());
  if (!dev->Start(settings, &why)) {
    dev.reset();
    g_sys.pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return Fail("cannot attach %s: %s\n", opts.args[0].c_str(), why.c_str());
  }
  const std::string device = Ublk_BlockPath(dev->id());
  std::atomic<bool> done = false;
  std::atomic<int> signal = 0;
  UblkDevice* raw = dev.get();
  std::thread waiter([&] { WaitForSignals(&done, &signal, [raw] { raw->Stop(); }); });
  SayAttached(opts, device, ex->readOnly());
  TellReady(&ready, device);
  // Returns once the device was stopped (a signal, pelnix-disk detach) and
  // given back.
  const int err = dev->Wait(&why);
  done = true;
  waiter.join();
  dev.reset();
  g_sys.pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) std::fprintf(stderr, "pelnix-disk: %s\n", why.c_str());
  const int status = Detached(opts, device, ex.get());
  return status != 0 ? status : err != 0 ? 1 : 0;
}

int Serve(const DiskToolOptions& opts, const std::string& device, UniqueFd ready) {
  if (opts.ublk) return ServeUblk(opts, std::move(ready));
  std::unique_ptr<Export> exPtr = OpenExport(opts);
  if (exPtr == nullptr) return 1;
  Export& ex = *exPtr;
  const uint64_t sectors = ex.extent().count;
  const ExportSettings& settings = ex.settings();

  int pair[2];
  if (g_sys.socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return Fail("socketpair: %s\n", std::strerror(errno));
  UniqueFd kernelEnd(pair[0]), serverEnd(pair[1]);
  UniqueFd dev(g_sys.open(device.c_str(), O_RDWR, 0));
  if (!dev.valid()) {
    if (errno == ENOENT || errno == ENXIO || errno == ENODEV) {
      return Fail("%s: no such device: the kernel's nbd module is not loaded (as root: modprobe nbd max_part=16), "
                  "or has fewer devices (its nbds_max); pelnix-disk attach --ublk uses ublk instead\n",
                  device.c_str());
    }
    return Fail("unable to open %s: %s\n", device.c_str(), std::strerror(errno));
  }
  unsigned long flags = NBD_EXPORT_HAS_FLAGS;
  if (settings.flushes) flags |= NBD_EXPORT_SEND_FLUSH | NBD_EXPORT_SEND_FUA;
  if (ex.readOnly()) flags |= NBD_EXPORT_READ_ONLY;
  if (!Ioctl(dev.get(), NBD_IOC_SET_BLKSIZE, kBlockSize) || !Ioctl(dev.get(), NBD_IOC_SET_SIZE_BLOCKS, sectors) ||
      !Ioctl(dev.get(), NBD_IOC_SET_FLAGS, flags)) {
    return Fail("unable to configure %s: %s\n", device.c_str(), std::strerror(errno));
  }
  (void)Ioctl(dev.get(), NBD_IOC_CLEAR_SOCK, 0);
  if (!Ioctl(dev.get(), NBD_IOC_SET_SOCK, static_cast<uintptr_t>(kernelEnd.get()))) {
    return Fail("unable to hand the connection to %s: %s\n", device.c_str(), std::strerror(errno));
  }
  // The driver holds the socket now.
  kernelEnd.reset();
  if (ex.readOnly()) SetBlockReadOnly(dev.get(), true);

  // Termination signals go to the waiting thread alone.
  sigset_t set, old;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  g_sys.pthread_sigmask(SIG_BLOCK, &set, &old);
  std::atomic<bool> done = false;
  std::atomic<int> signal = 0;
  Transport transport(serverEnd.get());
  // When the session ends (the driver's disconnect request, or a stream
  // that broke), its end of the socket is shut, so that the driver sees
  // the connection end and NBD_DO_IT returns.
  std::thread server([&] {
    ExportSession(&ex, &transport).Serve();
    g_sys.shutdown(serverEnd.get(), SHUT_RDWR);
  });
  std::thread waiter(WaitForSignalsNbd, dev.get(), std::cref(device), sectors, &done, &signal);

  if (!PartitionDevicesAllowed()) {
    std::fprintf(stderr,
                 "pelnix-disk: the nbd module was loaded with max_part=0: the kernel shows no partitions of %s "
                 "(reload it with max_part=16, or use losetup -P)\n",
                 device.c_str());
  }
  SayAttached(opts, device, ex.readOnly());
  TellReady(&ready, device);
  // Blocks while the kernel serves the device through the socket.
  const bool served = Ioctl(dev.get(), NBD_IOC_DO_IT, 0);
  const int err = errno;
  (void)Ioctl(dev.get(), NBD_IOC_CLEAR_SOCK, 0);
  if (ex.readOnly()) SetBlockReadOnly(dev.get(), false);
  // The driver has let go of its end; the session may still wait for it.
  g_sys.shutdown(serverEnd.get(), SHUT_RDWR);
  server.join();
  done = true;
  waiter.join();
  g_sys.pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!served && signal.load() == 0 && err != EPIPE && err != ECONNRESET) {
    std::fprintf(stderr, "pelnix-disk: the device %s stopped: %s\n", device.c_str(), std::strerror(err));
  }
  return Detached(opts, device, &ex);
}

// detach of a ublk device: the driver's stop, which the serving attach
// sees as the end of its queues. A device whose server ended without
// giving it back (killed) is deleted here.
int DetachUblk(const std::string& device, uint32_t id) {
  UblkControl control;
  std::string why;
  if (!control.Open(&why)) return Fail("%s\n", why.c_str());
  UblkDevInfo info;
  if (const int err = control.Info(id, &info); err != 0) {
    // A ublk device exists only while it is attached.
    if (err == ENODEV || err == ENOENT) return Fail("%s: no such device\n", device.c_str());
    return Fail("unable to ask the ublk driver about %s: %s\n", device.c_str(), std::strerror(err));
  }
  const bool unprivileged = (info.flags & UBLK_F_UNPRIVILEGED_DEV) != 0;
  const bool serverAlive = info.serverPid > 0 && (g_sys.kill(info.serverPid, 0) == 0 || errno == EPERM);
  if (info.state != UBLK_S_DEV_LIVE && !serverAlive) {
    if (const int err = control.Command(UBLK_U_CMD_DEL_DEV, id, nullptr, 0, 0, unprivileged); err != 0) {
      return Fail("unable to delete %s: %s\n", device.c_str(), std::strerror(err));
    }
    std::fprintf(stderr, "pelnix-disk: %s had no server any more; deleted\n", device.c_str());
    return 0;
  }
  if (const int err = control.Command(UBLK_U_CMD_STOP_DEV, id, nullptr, 0, 0, unprivileged); err != 0) {
    return Fail("unable to detach %s: %s\n", device.c_str(), std::strerror(err));
  }
  return 0;
}

}  // namespace

AttachReread Attach_RereadPartitions(const std::string& device, uint64_t sectors) {
  const std::string name = DeviceName(device);
  std::string shown;
  if (ServingPid(name).empty() || !ReadSysBlock(name, "size", &shown) || shown != std::to_string(sectors)) {
    return AttachReread::kNotYet;
  }
  UniqueFd reader(g_sys.open(device.c_str(), O_RDONLY, 0));
  return reader.valid() && Ioctl(reader.get(), NBD_IOC_BLKRRPART, 0) ? AttachReread::kTaken : AttachReread::kRefused;
}

int DiskTool_Attach(const DiskToolOptions& opts) {
  // A ublk device gets its name once the driver added it.
  const std::string device = opts.ublk ? "" : opts.args[1];
  if (!opts.ublk) {
    const std::string name = DeviceName(device);
    if (name.empty()) return Fail("%s is not a network block device (/dev/nbdN)\n", device.c_str());
    if (const std::string pid = ServingPid(name); !pid.empty()) {
      return Fail("%s is in use: process %s serves it\n", device.c_str(), pid.c_str());
    }
  }
  if (!opts.fork) return Serve(opts, device, UniqueFd());
  // In the background: the child opens the disk, so its locks name the
  // process that holds them; the parent ends once the device is served.
  int pipeFds[2];
  if (g_sys.pipe2(pipeFds, O_CLOEXEC) != 0) return Fail("pipe: %s\n", std::strerror(errno));
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  std::fflush(stdout);
  const pid_t pid = g_sys.fork();
  if (pid < 0) return Fail("fork: %s\n", std::strerror(errno));
  if (pid == 0) {
    readEnd.reset();
    g_sys.setsid();
    // The child is the server from here on: it ends as the process does.
    std::exit(Serve(opts, device, std::move(writeEnd)));
  }
  writeEnd.reset();
  std::string served;
  for (;;) {
    char buf[64];
    const ssize_t n = g_sys.read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    served.append(buf, static_cast<size_t>(n));
    if (served.back() == '\n' || served.size() > 4096) break;
  }
  if (served.empty() || served.back() != '\n') return 1;  // the child said why
  served.pop_back();
  std::fprintf(stderr, "pelnix-disk: process %d serves %s; pelnix-disk detach %s ends it\n", static_cast<int>(pid),
               served.c_str(), served.c_str());
  return 0;
}

int DiskTool_Detach(const DiskToolOptions& opts) {
  const std::string& device = opts.args[0];
  if (uint32_t id = 0; Ublk_ParseBlockPath(device, &id)) return DetachUblk(device, id);
  const std::string name = DeviceName(device);
  if (name.empty()) return Fail("%s is not an attached device (/dev/nbdN or /dev/ublkbN)\n", device.c_str());
  if (ServingPid(name).empty()) {
    struct stat st {};
    if (g_sys.stat(device.c_str(), &st) != 0 && errno == ENOENT) return Fail("%s: no such device\n", device.c_str());
    return Fail("%s is not attached\n", device.c_str());
  }
  UniqueFd dev(g_sys.open(device.c_str(), O_RDWR, 0));
  if (!dev.valid()) return Fail("unable to open %s: %s\n", device.c_str(), std::strerror(errno));
  if (!Ioctl(dev.get(), NBD_IOC_DISCONNECT, 0)) return Fail("unable to detach %s: %s\n", device.c_str(), std::strerror(errno));
  return 0;
}
