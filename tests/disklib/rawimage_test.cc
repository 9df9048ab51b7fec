// Raw images as disks: moves that the system cuts into pieces still move
// every byte, an image cut shorter underneath fails the read instead of
// answering stale bytes, a failed sync is the flush's answer, and what
// cannot be a disk is refused.
#include "disklib/rawimage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "msg/msg.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::SyscallOverride;

class RawImageTest : public ::testing::Test {
 protected:
  std::string Image(const std::string& name, off_t bytes) {
    const std::string path = dir_.File(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    return path;
  }
  void TearDown() override { Msg_Reset(); }
  testsupport::TempDir dir_;
};

// At most one sector a call, as a slow device or a signal may leave it.
ssize_t OneSectorPwrite(int fd, const void* buf, size_t count, off_t at) {
  return Syscall_Defaults().pwrite(fd, buf, count < 512 ? count : 512, at);
}
ssize_t OneSectorPread(int fd, void* buf, size_t count, off_t at) {
  return Syscall_Defaults().pread(fd, buf, count < 512 ? count : 512, at);
}

TEST_F(RawImageTest, MovesInPiecesCarryEveryByte) {
  DiskHandle* disk = RawImage_Open(Image("a.img", 64 * 512).c_str(), true, true);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->capacity, 64u);
  std::vector<char> out(8 * 512), in(8 * 512);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + 1);
  {
    SyscallOverride w(g_sys.pwrite, OneSectorPwrite);
    SyscallOverride r(g_sys.pread, OneSectorPread);
    EXPECT_EQ(disk->write(disk, 56, 8, out.data()), 0);
    EXPECT_EQ(disk->read(disk, 56, 8, in.data()), 0);
  }
  EXPECT_EQ(in, out);
  EXPECT_EQ(disk->read(disk, 60, 8, in.data()), EINVAL) << "past the end";
  disk->close(disk);
}

TEST_F(RawImageTest, AnImageCutShorterFailsTheRead) {
  const std::string path = Image("b.img", 16 * 512);
  DiskHandle* disk = RawImage_Open(path.c_str(), false, true);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(::truncate(path.c_str(), 8 * 512), 0);
  std::vector<char> buf(8 * 512);
  EXPECT_EQ(disk->read(disk, 4, 8, buf.data()), EIO);
  EXPECT_TRUE(Msg_HasPending());
  disk->close(disk);
}

TEST_F(RawImageTest, AFailedSyncIsTheFlushsAnswer) {
  DiskHandle* disk = RawImage_Open(Image("c.img", 8 * 512).c_str(), true, true);
  ASSERT_NE(disk, nullptr);
  {
    SyscallOverride f(g_sys.fdatasync, [](int) {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(disk->flush(disk), EIO);
  }
  EXPECT_EQ(disk->flush(disk), 0);
  disk->close(disk);
}

TEST_F(RawImageTest, WhatCannotBeADiskIsRefused) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {Image("empty.img", 0), Image("odd.img", 1000), fifo, dir_.File("none")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(RawImage_Open(path.c_str(), true, true), nullptr);
    EXPECT_TRUE(Msg_HasPending());
    Msg_Reset();
  }
}

}  // namespace
