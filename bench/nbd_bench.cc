// Throughput of the export server's loopback protocol against plain
// pread/pwrite.
//
// Builds a raw file of --mib MiB (default 256) in a fresh directory under
// TMPDIR and measures, in the same run, sequential reads and writes over the
// whole of it in 4 KiB and 128 KiB requests:
//   - pread/pwrite of the raw file itself (the baseline);
//   - the NBD protocol over a loopback socket, served by ServeConnection
//     from a disk whose slots pread/pwrite that file, with up to --depth
//     requests in flight (default 8): the kernel's driver, too, sends the
//     next requests before the first reply is back, and the server answers
//     them in turn;
//   - the same protocol served from a COW root disk holding the same bytes
//     and from an empty COW child of it (--cow), and from any disk named
//     with --disk, all opened through Disk_Open, writable. A disk without a
//     write slot, or whose write fails, is measured for reads only.
// Each figure is the best of three passes, after a pass that warms the page
// cache and checks that reads return the raw file's bytes. Writes store the
// same bytes again, so every target keeps reading as the raw file.
//
//   nbd_bench [--mib N] [--depth N] [--cow] [--disk PATH]... [--keep]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "mapper/partition.h"
#include "mapper/server.h"
#include "mapper/term.h"
#include "msg/msg.h"
#include "platform/unique_fd.h"
#include "tests/support/cow_builder.h"
#include "tests/support/nbd_test_client.h"

namespace {

constexpr uint32_t kGrain = 32;
constexpr uint32_t kSizes[] = {4096, 128 << 10};
constexpr int kPasses = 3;
int g_depth = 8;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "nbd_bench: %s\n", what.c_str());
  std::exit(1);
}

// The bench's bytes: `len` bytes from byte offset `at` (both sector-aligned).
void FillBytes(uint64_t at, uint32_t len, uint8_t* out) {
  testsupport::FillPattern(9, static_cast<uint32_t>(at / DISK_SECTOR_SIZE), len / DISK_SECTOR_SIZE, out);
}
void FillGrain(uint32_t firstSector, uint8_t* grain) { FillBytes(uint64_t{firstSector} * DISK_SECTOR_SIZE, kGrain * DISK_SECTOR_SIZE, grain); }

// A disk whose slots pread and pwrite a raw file.
struct RawFileDisk {
  static int Read(DiskHandle* d, uint32_t first, uint32_t count, void* buf) {
    const size_t len = size_t{count} * DISK_SECTOR_SIZE;
    return ::pread(Fd(d), buf, len, off_t{first} * DISK_SECTOR_SIZE) == static_cast<ssize_t>(len) ? 0 : -1;
  }
  static int Write(DiskHandle* d, uint32_t first, uint32_t count, const void* buf) {
    const size_t len = size_t{count} * DISK_SECTOR_SIZE;
    return ::pwrite(Fd(d), buf, len, off_t{first} * DISK_SECTOR_SIZE) == static_cast<ssize_t>(len) ? 0 : -1;
  }
  static void Close(DiskHandle* d) {
    ::close(Fd(d));
    DiskHandleFree(d);
  }
  static void GetInfo(DiskHandle* d, DiskInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->capacity = d->capacity;
  }
  static int Fd(DiskHandle* d) { return static_cast<int>(reinterpret_cast<intptr_t>(d->state)); }

  static DiskHandle* Open(const std::string& path, uint32_t capacity) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) Die("cannot open " + path);
    DiskHandle* d = DiskHandleAlloc(path.c_str());
    d->capacity = capacity;
    d->state = reinterpret_cast<void*>(intptr_t{fd});
    d->read = Read;
    d->write = Write;
    d->close = Close;
    d->getInfo = GetInfo;
    return d;
  }
};

void WriteRawFile(const std::string& path, uint32_t sectors) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::vector<uint8_t> grain(kGrain * DISK_SECTOR_SIZE);
  for (uint32_t s = 0; fd.valid() && s < sectors; s += kGrain) {
    FillGrain(s, grain.data());
    if (::write(fd.get(), grain.data(), grain.size()) != static_cast<ssize_t>(grain.size())) fd.reset();
  }
  if (!fd.valid() || fd.Close() != 0) Die("cannot write " + path);
}

double Seconds(const std::function<void()>& pass) {
  auto t0 = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double BestMBps(uint64_t bytes, const std::function<void()>& pass) {
  double best = 0;
  for (int i = 0; i < kPasses; ++i) best = std::max(best, bytes / Seconds(pass) / 1e6);
  return best;
}

struct Figures {
  double read[2] = {0, 0};
  double write[2] = {0, 0};
  bool wrote = false;
};

// The baseline: the raw file itself.
Figures MeasureRaw(const std::string& path, uint64_t bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) Die("cannot open " + path);
  Figures f;
  f.wrote = true;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> buf(kSizes[i]);
    auto readPass = [&] {
      for (uint64_t at = 0; at < bytes; at += kSizes[i]) {
        if (::pread(fd.get(), buf.data(), kSizes[i], at) != kSizes[i]) Die("pread failed");
      }
    };
    readPass();
    f.read[i] = BestMBps(bytes, readPass);
    f.write[i] = BestMBps(bytes, [&] {
      for (uint64_t at = 0; at < bytes; at += kSizes[i]) {
        FillBytes(at, kSizes[i], buf.data());  // the same bytes again
        if (::pwrite(fd.get(), buf.data(), kSizes[i], at) != kSizes[i]) Die("pwrite failed");
      }
    });
  }
  return f;
}

// Requests of `len` bytes over [0, bytes) in order, up to g_depth of them in
// flight. Reads need no more than their 28-byte requests in the socket
// buffer, writes no more than 16-byte replies, so neither side can block the
// other.
bool Pipelined(testsupport::NbdTestClient& client, uint32_t type, uint64_t bytes, uint32_t len,
               std::vector<uint8_t>& data) {
  uint64_t sent = 0, done = 0;
  const std::vector<uint8_t> none;
  testsupport::NbdReply reply;
  while (done < bytes) {
    while (sent < bytes && sent - done < uint64_t(g_depth) * len) {
      if (type == testsupport::kNbdCmdWrite) FillBytes(sent, len, data.data());
      if (!client.SendRequest(type, sent, sent, len, type == testsupport::kNbdCmdWrite ? data : none)) return false;
      sent += len;
    }
    if (!client.ReadReply(&reply, type == testsupport::kNbdCmdRead ? len : 0) || reply.error != 0 ||
        reply.handle != done) {
      return false;
    }
    done += len;
  }
  return true;
}

// The protocol against `disk`: ServeConnection in a thread, this thread the
// client.
Figures MeasureServed(DiskHandle* disk, uint64_t bytes, const std::string& rawPath) {
  uint16_t port = 0;
  UniqueFd listener = testsupport::ListenOnLoopback(&port);
  if (!listener.valid()) Die("cannot listen");
  PartitionRecord partition{};
  partition.start = 0;
  partition.size = static_cast<uint32_t>(bytes / DISK_SECTOR_SIZE);
  g_openDisk = disk;
  auto server = std::async(std::launch::async, [&] { ServeConnection(&partition, listener.get(), false, -1); });

  testsupport::NbdTestClient client(port, 60000);
  uint32_t size = 0;
  if (!client.Handshake(&size) || size != partition.size) Die("handshake failed");

  UniqueFd raw(::open(rawPath.c_str(), O_RDONLY | O_CLOEXEC));
  Figures f;
  f.wrote = disk->write != nullptr;
  std::vector<uint8_t> data, expected;
  for (int i = 0; i < 2; ++i) {
    const uint32_t len = kSizes[i];
    // Warm-up pass that also checks the bytes.
    expected.resize(len);
    for (uint64_t at = 0; at < bytes; at += len) {
      if (client.Read(at, len, &data) != 0) Die("read failed at " + std::to_string(at));
      if (::pread(raw.get(), expected.data(), len, at) != len || data != expected) {
        Die(disk->name + " does not read the raw file's bytes at " + std::to_string(at));
      }
    }
    f.read[i] = BestMBps(bytes, [&] {
      if (!Pipelined(client, testsupport::kNbdCmdRead, bytes, len, data)) Die("read failed");
    });
    if (!f.wrote) continue;
    std::vector<uint8_t> out(len);
    f.write[i] = BestMBps(bytes, [&] {
      if (f.wrote && !Pipelined(client, testsupport::kNbdCmdWrite, bytes, len, out)) f.wrote = false;
    });
  }
  client.Close();
  server.wait();
  g_openDisk = nullptr;
  return f;
}

DiskHandle* OpenOrDie(const std::string& name) {
  DiskHandle* disk = Disk_Open(name.c_str(), true, true);
  if (disk == nullptr) disk = Disk_Open(name.c_str(), false, false);  // reads only
  if (disk == nullptr) Die("cannot open " + name + ": " + Msg_PendingText());
  Msg_Reset();
  return disk;
}

void PrintRow(const char* name, const Figures& f, const Figures& raw) {
  std::printf("%-22s", name);
  for (int i = 0; i < 2; ++i) std::printf(" %8.0f (%4.2fx)", f.read[i], f.read[i] / raw.read[i]);
  for (int i = 0; i < 2; ++i) {
    if (f.wrote) {
      std::printf(" %8.0f (%4.2fx)", f.write[i], f.write[i] / raw.write[i]);
    } else {
      std::printf(" %15s", "-");
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t mib = 256;
  bool cow = false, keep = false;
  std::vector<std::string> disks;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--disk" && i + 1 < argc) {
      disks.push_back(argv[++i]);
    } else if (a == "--depth" && i + 1 < argc) {
      g_depth = std::atoi(argv[++i]);
    } else if (a == "--cow") {
      cow = true;
    } else if (a == "--keep") {
      keep = true;
    } else {
      Die("usage: nbd_bench [--mib N] [--depth N] [--cow] [--disk PATH]... [--keep]");
    }
  }
  if (mib == 0 || mib > 2048) Die("--mib must be 1 to 2048");
  if (g_depth < 1 || g_depth > 64) Die("--depth must be 1 to 64");
  ::signal(SIGPIPE, SIG_IGN);
  const uint32_t sectors = mib * 2048;
  const uint64_t bytes = uint64_t{sectors} * DISK_SECTOR_SIZE;

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/nbd_bench.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) Die("mkdtemp failed");
  const std::string rawPath = dir + "/raw.img";
  std::printf("building files in %s ...\n", dir.c_str());
  WriteRawFile(rawPath, sectors);
  if (cow) {
    // 16 heads * 64 sectors per cylinder.
    testsupport::CowBuilder root = testsupport::CowBuilder::Root(sectors / 1024, 16, 64);
    root.StoreFilled(0, sectors / kGrain, FillGrain).WriteTo(dir + "/root.cow");
    testsupport::CowBuilder::Child(dir + "/root.cow", root.capacity(), root.generation()).WriteTo(dir + "/child.cow");
    // The child first: a write into the root gives it a new generation, after
    // which the child, made before, rightly no longer opens.
    disks.insert(disks.begin(), {dir + "/child.cow", dir + "/root.cow"});
  }

  const Figures raw = MeasureRaw(rawPath, bytes);
  std::printf("\nsequential, MB/s (ratio to pread/pwrite), %u MiB per pass, %d requests in flight\n", mib, g_depth);
  std::printf("%-22s %15s %15s %15s %15s\n", "", "read 4 KiB", "read 128 KiB", "write 4 KiB", "write 128 KiB");
  PrintRow("pread/pwrite", raw, raw);

  DiskHandle* rawDisk = RawFileDisk::Open(rawPath, sectors);
  PrintRow("nbd raw file", MeasureServed(rawDisk, bytes, rawPath), raw);
  rawDisk->close(rawDisk);

  for (const std::string& name : disks) {
    DiskHandle* disk = OpenOrDie(name);
    if (uint64_t{disk->capacity} * DISK_SECTOR_SIZE < bytes) Die(name + " is smaller than --mib");
    const Figures f = MeasureServed(disk, bytes, rawPath);
    disk->close(disk);
    PrintRow(("nbd " + std::filesystem::path(name).filename().string()).c_str(), f, raw);
  }

  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
