// Differential fuzzing of the export's data paths: the same requests over
// the same COW chain, once with every byte copied through the server's
// memory and once with read replies and rewrites moved between socket and
// files by the kernel (splice), must give the same reply bytes and leave the
// same files. Any difference is reported as a crash.
//
// Input: records of 6 bytes, each one request: flags (bit 0 write, bit 1 an
// unaligned offset, bit 2 a length beyond the partition's end), the first
// partition sector (2 bytes), the sector count (2 bytes) and the seed of a
// write's data. Requests are large enough to take the kernel's paths (32 KiB
// and more) as often as small ones, and writes carry their data, so inputs
// stay short. A read of the whole partition ends every stream.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "disklib/disk.h"
#include "mapper/partition.h"
#include "mapper/server.h"
#include "msg/msg.h"
#include "platform/unique_fd.h"
#include "tests/support/cow_builder.h"

namespace {

constexpr uint32_t kSector = DISK_SECTOR_SIZE;
constexpr uint32_t kPartStart = 16;
constexpr uint32_t kPartSize = 1000;
constexpr size_t kRecord = 6;
constexpr size_t kMaxRequests = 64;

std::string g_dir;
std::string g_rootBytes, g_childBytes;

void PutBe(std::string* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// The wire stream of the input's requests.
std::string Stream(const uint8_t* data, size_t size, bool writes) {
  std::string s;
  uint64_t handle = 1;
  auto request = [&](uint32_t type, uint64_t from, uint32_t len) {
    PutBe(&s, 0x25609513, 4);
    PutBe(&s, type, 4);
    PutBe(&s, handle++, 8);
    PutBe(&s, from, 8);
    PutBe(&s, len, 4);
  };
  for (size_t i = 0; i + kRecord <= size && i / kRecord < kMaxRequests; i += kRecord) {
    const uint8_t flags = data[i];
    const uint32_t first = (uint32_t{data[i + 1]} << 8 | data[i + 2]) % kPartSize;
    uint32_t count = (uint32_t{data[i + 3]} << 8 | data[i + 4]) % 300;
    if (!(flags & 4)) count = std::min(count, kPartSize - first);
    const uint64_t from = uint64_t{first} * kSector + ((flags & 2) ? 100 : 0);
    const bool write = flags & 1;
    if (write && !writes) continue;
    request(write ? 1 : 0, from, count * kSector);
    // A write refused before its data is read leaves the data on the stream,
    // which ends the connection (the data fails the magic check). Both paths
    // must agree on that too.
    if (write) s += testsupport::PatternSectors(data[i + 5], first, count);
  }
  request(0, 0, kPartSize * kSector);
  return s;
}

// libFuzzer's timer signal (SIGALRM) goes to the fuzzing thread only: the
// server would take an interrupted read for the end of the stream.
void KeepTimerSignalOut() {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

// Writes the stream, reads every reply byte until the server's side ends.
// The timer signal may interrupt the reads here; they go on.
std::string Exchange(int fd, const std::string& stream) {
  std::thread writer([&] {
    KeepTimerSignalOut();
    for (size_t at = 0; at < stream.size();) {
      ssize_t n = ::send(fd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string replies;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    replies.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  return replies;
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::abort();
  }
}

struct Outcome {
  std::string replies, root, child;
};

// Serves the stream over fresh copies of the chain.
Outcome Serve(const std::string& stream, ServerDataPaths paths) {
  WriteFile(g_dir + "/root.cow", g_rootBytes);
  WriteFile(g_dir + "/child.cow", g_childBytes);
  DiskHandle* disk = Disk_Open((g_dir + "/child.cow").c_str(), true, true);
  if (disk == nullptr) std::abort();
  PartitionRecord partition{};
  partition.start = kPartStart;
  partition.size = kPartSize;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  UniqueFd server(sv[0]), client(sv[1]);
  Outcome o;
  std::thread loop([&] {
    KeepTimerSignalOut();
    ServeRequestsUsing(disk, server.get(), &partition, false, paths);
    ::shutdown(server.get(), SHUT_RDWR);
  });
  o.replies = Exchange(client.get(), stream);
  loop.join();
  disk->close(disk);
  Msg_Reset();
  o.root = ReadFile(g_dir + "/root.cow");
  o.child = ReadFile(g_dir + "/child.cow");
  // The generation is new at every first write after an open.
  if (o.child.size() >= 1064) o.child.replace(1060, 4, 4, '\0');
  return o;
}

// Serves the stream both ways; aborts when they differ.
void Compare(const std::string& stream, ServerDataPaths paths) {
  const Outcome copied = Serve(stream, {false, false});
  const Outcome moved = Serve(stream, paths);
  if (copied.replies != moved.replies || copied.root != moved.root || copied.child != moved.child) {
    auto firstDiff = [](const std::string& a, const std::string& b) {
      size_t i = 0;
      while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
      return i;
    };
    char text[256];
    const int n = std::snprintf(text, sizeof text,
                                "fuzz_nbd_data_paths: the data paths differ: replies %zu/%zu bytes (first difference "
                                "at %zu), child %zu/%zu bytes (at %zu), root %s\n",
                                copied.replies.size(), moved.replies.size(), firstDiff(copied.replies, moved.replies),
                                copied.child.size(), moved.child.size(), firstDiff(copied.child, moved.child),
                                copied.root == moved.root ? "same" : "differs");
    (void)!::write(2, text, static_cast<size_t>(n));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("PELNIX_FUZZ_VERBOSE") == nullptr) stderr = std::fopen("/dev/null", "w");
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_nbd_data_paths.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  g_dir = dir;
  // A root holding grains here and there, and a child holding others; the
  // rest reads as zeros.
  testsupport::CowBuilder root = testsupport::CowBuilder::Root(8, 4, 32);  // 1024 sectors, G = 32
  root.Store(0, testsupport::PatternSectors(1, 0, 160)).Store(600, testsupport::PatternSectors(1, 600, 200));
  root.WriteTo(g_dir + "/root.cow");
  testsupport::CowBuilder::Child(g_dir + "/root.cow", root.capacity(), root.generation())
      .Store(64, testsupport::PatternSectors(2, 64, 128))
      .Store(700, testsupport::PatternSectors(2, 700, 64))
      .Store(960, testsupport::PatternSectors(2, 960, 64))
      .WriteTo(g_dir + "/child.cow");
  g_rootBytes = ReadFile(g_dir + "/root.cow");
  g_childBytes = ReadFile(g_dir + "/child.cow");
  return 0;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Rewrites spliced into the file, with reads copied.
  Compare(Stream(data, size, true), {false, true});
  // Read replies from the files, over the same requests less the writes. A
  // reply from the files is read by the peer from the file's pages after it
  // left: a write of those pages served before the peer read the reply would
  // show in it, which is why such replies are not the default
  // (mapper/server.h).
  Compare(Stream(data, size, false), {true, false});
  return 0;
}
