// Rewrites in place whose data comes partly from a buffer and partly from a
// pipe: every call that writes the file covers whole sectors, so neither a
// killed process nor a power loss between two calls can leave a sector half
// old and half new, wherever the buffered head ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "disklib/diskmap.h"
#include "tests/disklib/cow_write_test_util.h"

namespace {

using cowwrite::kSector;
using cowwrite::SameBytes;
using testsupport::CowBuilder;
using testsupport::PatternSectors;

struct FileWrite {
  long long offset, length;
};
// Filled by both replacement calls below and emptied before each case's mapped write, so the
// checks see that write's calls alone.
std::vector<FileWrite> g_fileWrites;
bool g_spliceFails = false;

// Notes the range asked for before passing the call on, so a short or failed write is listed at
// its full length.
ssize_t RecordingPwrite(int fd, const void* buf, size_t count, off_t offset) {
  g_fileWrites.push_back({offset, static_cast<long long>(count)});
  return Syscall_Defaults().pwrite(fd, buf, count, offset);
}

// Lists what was really moved, since a splice may move less than asked. The forced failure takes
// nothing from the pipe, so the tail is still there to be written another way.
ssize_t RecordingSplice(int in, off_t* inoff, int out, off_t* outoff, size_t count, unsigned int flags) {
  if (g_spliceFails) {
    errno = EINVAL;
    return -1;
  }
  // splice advances *outoff by the bytes it moves, so the start has to be taken before the call.
  const off_t at = *outoff;
  const ssize_t n = Syscall_Defaults().splice(in, inoff, out, outoff, count, flags);
  if (n > 0) g_fileWrites.push_back({at, n});
  return n;
}

class CowPipeWriteTest : public cowwrite::CowWriteTestBase {};

TEST_F(CowPipeWriteTest, EveryFileWriteCoversWholeSectors) {
  // Sectors 40 to 103 begin and end inside a grain. A head of 700 bytes ends 188 bytes into its
  // second sector, so 324 bytes from the pipe must complete that sector before it is written; a
  // head of 4068 lacks 28 bytes of eight sectors.
  constexpr uint32_t kFirst = 40, kCount = 64;  // 32 KiB over three stored grains
  const size_t total = kCount * kSector;
  struct Case {
    size_t headLen;
    bool spliceFails;
  } cases[] = {{0, false},          {kSector, false},   {700, false},        {4096 - 28, false},
               {total - 1, false},  {total, false},     {700, true},         {4096 - 28, true}};
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.splice)>> splice(g_sys.splice, RecordingSplice);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "head of " << c.headLen << " bytes" << (c.spliceFails ? ", no splice" : ""));
    const std::string name = File("d.cow");
    CowBuilder::Root(4, 16, 32).Store(0, PatternSectors(1, 0, 256)).WriteTo(name);
    DiskHandle* disk = OpenUnlocked(name, true);
    ASSERT_NE(disk, nullptr);
    const std::string first = PatternSectors(2, 0, 1);
    ASSERT_EQ(disk->write(disk, 0, 1, first.data()), 0);  // renews the generation
    std::vector<DiskExtent> extents;
    ASSERT_TRUE(Disk_MapRewrite(disk, kFirst, kCount, &extents));
    const std::string data = PatternSectors(3, kFirst, kCount);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Nothing reads the pipe yet, so the tail, at most 32 KiB, must fit in its buffer or this
    // write would block.
    ASSERT_EQ(::write(fds[1], data.data() + c.headLen, total - c.headLen), static_cast<ssize_t>(total - c.headLen));
    std::vector<uint8_t> scratch(total);
    g_fileWrites.clear();
    g_spliceFails = c.spliceFails;
    {
      testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.pwrite)>> pwrite(g_sys.pwrite,
                                                                                          RecordingPwrite);
      Disk_WriteFromPipe(disk, extents, reinterpret_cast<const uint8_t*>(data.data()), c.headLen, fds[0],
                         scratch.data());
    }
    ::close(fds[0]);
    ::close(fds[1]);
    // With no recorded writes the loop below would pass without checking anything.
    EXPECT_FALSE(g_fileWrites.empty());
    for (const FileWrite& w : g_fileWrites) {
      EXPECT_EQ(w.offset % kSector, 0) << "a write of " << w.length << " bytes at " << w.offset;
      EXPECT_EQ(w.length % kSector, 0) << "a write of " << w.length << " bytes at " << w.offset;
    }
    // Whole sectors could still carry wrong bytes, for instance where head and tail join.
    EXPECT_TRUE(SameBytes(Read(disk, kFirst, kCount), data));
    disk->close(disk);
  }
}

}  // namespace
