// Test doubles for the COW disk tests: the recording message front end
// (tests/support/msg_recorder.h), file calls that count and fail on request,
// and a parent disk that records the reads it is asked.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "disklib/disk_failure.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "tests/support/cow_builder.h"
#include "tests/support/msg_recorder.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace cowtest {

using testsupport::g_recorder;

// Counts the file calls and fails chosen preads. A pread is failed while
// `failPreads` is above 0 (each failure counts it down): with EIO, or short
// by one byte when `shortReads` is set.
struct IoLog {
  int preads = 0;
  int failPreads = 0;
  bool shortReads = false;
};
inline IoLog g_io;

inline ssize_t CountingPread(int fd, void* buf, size_t count, off_t offset) {
  ++g_io.preads;
  if (g_io.failPreads > 0) {
    --g_io.failPreads;
    if (g_io.shortReads && count > 0) return ::pread(fd, buf, count - 1, offset);
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buf, count, offset);
}

// Every COW test runs with the recording front end, counting file calls and
// an empty message buffer; all is put back afterwards.
class CowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Msg_GetCallbacks(&savedCallbacks_);
    g_io = IoLog{};
    testsupport::InstallRecorder(1);  // Abort when a test gives no answer
    Msg_Reset();
  }
  void TearDown() override {
    Msg_Reset();
    Msg_SetCallbacks(&savedCallbacks_);
  }

  static std::string Pending() { return Msg_PendingText(); }

  // Opens through the registry; fails the test when it does not open.
  static DiskHandle* MustOpen(const std::string& name, bool writable = false) {
    DiskHandle* disk = Disk_Open(name.c_str(), writable, writable);
    EXPECT_NE(disk, nullptr) << Msg_PendingText();
    return disk;
  }

  // Reads `count` sectors; the answer of the read slot goes to *rc.
  static std::string Read(DiskHandle* disk, uint32_t first, uint32_t count, int* rc = nullptr) {
    std::string buf(size_t{count} * DISK_SECTOR_SIZE, '\xee');
    int answer = disk->read(disk, first, count, buf.data());
    if (rc != nullptr) *rc = answer;
    return buf;
  }

 private:
  MsgCallbacks savedCallbacks_{};
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.pread)>> countPreads_{g_sys.pread,
                                                                                       CountingPread};
};

// A COW test over one root disk in a file of its own, disk.cow (130
// cylinders, a pattern in its first grain), which servers open; the
// failure policy they set is put back after each test.
class DiskFileTest : public CowTest {
 protected:
  void SetUp() override {
    CowTest::SetUp();
    testsupport::CowBuilder::Root(130, 16, 63)
        .Store(0, testsupport::PatternSectors(1, 0, 64))
        .WriteTo(dir_.File("disk.cow"));
  }
  void TearDown() override {
    Disk_SetFailurePolicy(nullptr);
    CowTest::TearDown();
  }

  // disk.cow, opened without a lock; fails the test when it does not open.
  DiskHandle* OpenDisk(bool writable) {
    DiskHandle* disk = Disk_OpenWithoutLock(dir_.File("disk.cow").c_str(), writable);
    EXPECT_NE(disk, nullptr) << Pending();
    return disk;
  }

  testsupport::TempDir dir_;
};

// A parent disk that records every read and fills sector s with
// PatternSectors(tag, s, 1). Its close slot only counts; the object owns the
// handle. Hand `handle()` to COWDiskOpen as the parent.
class RecordingDisk {
 public:
  struct Call {
    uint32_t first;
    uint32_t count;
    bool operator==(const Call&) const = default;
  };

  RecordingDisk(const std::string& name, uint32_t capacity, uint32_t generation, uint8_t tag) : tag_(tag) {
    handle_ = DiskHandleAlloc(name.c_str());
    handle_->capacity = capacity;
    handle_->generation = generation;
    handle_->cylinders = 1;
    handle_->heads = 1;
    handle_->sectors = capacity;
    handle_->read = Read;
    handle_->close = [](DiskHandle* d) { ++Of(d)->closes; };
    handle_->state = this;
  }
  ~RecordingDisk() { DiskHandleFree(handle_); }
  RecordingDisk(const RecordingDisk&) = delete;
  RecordingDisk& operator=(const RecordingDisk&) = delete;

  DiskHandle* handle() { return handle_; }
  std::vector<Call> calls;
  int closes = 0;
  int answer = 0;  // what the read slot answers

 private:
  static RecordingDisk* Of(DiskHandle* d) { return static_cast<RecordingDisk*>(d->state); }
  static int Read(DiskHandle* d, uint32_t first, uint32_t count, void* buf) {
    RecordingDisk* self = Of(d);
    self->calls.push_back({first, count});
    testsupport::FillPattern(self->tag_, first, count, static_cast<uint8_t*>(buf));
    return self->answer;
  }

  uint8_t tag_;
  DiskHandle* handle_;
};

inline void PrintTo(const RecordingDisk::Call& c, std::ostream* os) {
  *os << "{" << c.first << ", " << c.count << "}";
}

// Writes `image` to `path` and opens it as a child of `parent`, writable or
// not; fails the test when it does not open.
inline DiskHandle* OpenChildImage(const testsupport::CowImage& image, const std::string& path,
                                  RecordingDisk& parent, bool writable) {
  image.WriteTo(path);
  DiskOpenResult r = COWDiskOpen(path.c_str(), writable, parent.handle());
  EXPECT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Msg_PendingText();
  return r.handle;
}

}  // namespace cowtest
