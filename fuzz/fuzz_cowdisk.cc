// Fuzz target for the COW disk open and read paths.
//
// The input is one COW file, or a child and its parent split at the marker
// "\n--parent--\n". They are written as "c.cow" and "p.cow" in a private
// directory, which is the working directory while the input runs, so a
// child naming "p.cow" finds its parent there (and one naming "c.cow" names
// itself); libFuzzer's own relative paths see the directory it started in. The child is opened read-only
// through the registry, read in a few patterns, including requests beyond its end, and closed. Every read
// answers or refuses; nothing may crash, hang, leak or read outside the file or a buffer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "disklib/disk.h"
#include "msg/msg.h"

namespace {

constexpr std::string_view kParentMarker = "\n--parent--\n";

int g_startDir = -1;    // the working directory libFuzzer started in
int g_scratchDir = -1;  // where the inputs are written
char g_scratchPath[] = "/tmp/pelnix-fuzz-cowdisk.XXXXXX";

void RemoveScratch() {
  ::unlinkat(g_scratchDir, "c.cow", 0);
  ::unlinkat(g_scratchDir, "p.cow", 0);
  ::rmdir(g_scratchPath);
}

void WriteWhole(const char* name, const uint8_t* data, size_t size) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// A question comes only after a failed file call, and the files here never
// fail: a question means the read path trusted something it should not.
int QuestionIsAFinding(const MsgButton*, const char* text) {
  std::fprintf(stderr, "unexpected question: %s\n", text);
  std::abort();
}

void ReadRange(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<uint8_t>& buf) {
  buf.resize(size_t{count} * DISK_SECTOR_SIZE);
  disk->read(disk, first, count, buf.data());
}

void ReadPatterns(DiskHandle* disk, uint64_t seed) {
  std::vector<uint8_t> buf;
  const uint32_t capacity = disk->capacity;
  // Sector by sector, then in runs, over the start of the disk.
  for (uint32_t s = 0; s < std::min<uint32_t>(capacity, 2048); ++s) ReadRange(disk, s, 1, buf);
  for (uint32_t s = 0; s < std::min<uint32_t>(capacity, 1u << 16); s += 61) {
    ReadRange(disk, s, std::min<uint32_t>(61, capacity - s), buf);
  }
  // The end of the disk, and requests beyond it.
  uint32_t tail = std::min<uint32_t>(capacity, 300);
  ReadRange(disk, capacity - tail, tail, buf);
  ReadRange(disk, capacity > 0 ? capacity - 1 : 0, 2, buf);
  ReadRange(disk, capacity, 1, buf);
  ReadRange(disk, 0xFFFFFFFF, 2, buf);
  // A few places picked by the input.
  for (int i = 0; i < 8 && capacity > 0; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    uint32_t first = static_cast<uint32_t>(seed >> 32) % capacity;
    ReadRange(disk, first, std::min<uint32_t>(capacity - first, 1 + (seed & 1023)), buf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(g_scratchPath) == nullptr) std::abort();
  g_startDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_scratchDir = ::open(g_scratchPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_startDir < 0 || g_scratchDir < 0) std::abort();
  std::atexit(RemoveScratch);
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  cb.post = [](MsgSeverity, const char*, const char*) {};
  cb.question = QuestionIsAFinding;
  Msg_SetCallbacks(&cb);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fchdir(g_scratchDir) != 0) std::abort();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find(kParentMarker);
  if (split == std::string_view::npos) {
    WriteWhole("c.cow", data, size);
    ::unlink("p.cow");
  } else {
    WriteWhole("c.cow", data, split);
    size_t rest = split + kParentMarker.size();
    WriteWhole("p.cow", data + rest, size - rest);
  }
  uint64_t seed = 0;
  for (size_t i = 0; i < std::min<size_t>(size, 64); ++i) seed = seed * 131 + data[i];

  DiskHandle* disk = Disk_Open("c.cow", false, false);
  if (disk != nullptr) {
    ReadPatterns(disk, seed);
    DiskInfo* info = static_cast<DiskInfo*>(calloc(1, sizeof(DiskInfo)));
    disk->getInfo(disk, info);
    Disk_FreeInfo(info);
    disk->close(disk);
  }
  Msg_Reset();
  if (fchdir(g_startDir) != 0) std::abort();
  return 0;
}
