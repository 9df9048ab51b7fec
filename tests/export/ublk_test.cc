// The ublk front end without the kernel's driver: each request of the
// driver answered through the export's backend (bytes done or -errno), the
// flush that fails for every front end once it failed, the device names,
// and the message when the driver is not there. The driver's side is the
// VM test's (tests/vm/attach_scenarios.sh over ublk on Linux 6.12).
#include "export/ublk.h"
#include "export/ublk_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "disklib/disk_failure.h"
#include "export/backend.h"
#include "export/export.h"
#include "export/session.h"
#include "export/transport.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/nbd_test_client.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;

constexpr uint32_t kSector = 512;
constexpr uint32_t kBuf = 64 * kSector;

UblkIoDesc Desc(uint8_t op, uint64_t start, uint32_t sectors, uint32_t flags = 0) {
  return UblkIoDesc{uint32_t{op} | flags, sectors, start, 0};
}

class UblkServeTest : public cowtest::DiskFileTest {
 protected:
  std::unique_ptr<Export> Open(bool writable, bool readOnly = false) {
    DiskHandle* disk = OpenDisk(writable);
    if (disk == nullptr) return nullptr;
    return std::make_unique<Export>(disk, Extent_OfDisk(disk), readOnly, ExportSettings{}, true);
  }
};

// Each request's answer and what it leaves on the disk, in order over one
// writable export: reads and writes answer their bytes, a write with FUA
// and a flush answer 0 once stable, requests past the end, larger than the
// buffer or of an operation the device does not offer are refused.
TEST_F(UblkServeTest, RequestsAnswerBytesOrErrno) {
  std::unique_ptr<Export> ex = Open(true);
  ASSERT_NE(ex, nullptr);
  const uint64_t end = ex->extent().count;
  const std::string data = testsupport::PatternSectors(7, 0, 8);
  struct Case {
    const char* what;
    UblkIoDesc desc;
    const std::string* fill;     // the write's data, or null
    int32_t answer;
    const std::string* expect;   // what a read gives, or null
    const char* warning;         // in the warnings, or null for none
  };
  const std::string pattern = testsupport::PatternSectors(1, 0, 8);
  const Case cases[] = {
      {"read of stored sectors", Desc(UBLK_IO_OP_READ, 0, 8), nullptr, 8 * kSector, &pattern, nullptr},
      {"write", Desc(UBLK_IO_OP_WRITE, 100, 8), &data, 8 * kSector, nullptr, nullptr},
      {"read back", Desc(UBLK_IO_OP_READ, 100, 8), nullptr, 8 * kSector, &data, nullptr},
      {"write with FUA", Desc(UBLK_IO_OP_WRITE, 0, 8, UBLK_IO_F_FUA), &data, 8 * kSector, nullptr, nullptr},
      {"read of the FUA write", Desc(UBLK_IO_OP_READ, 0, 8), nullptr, 8 * kSector, &data, nullptr},
      {"flush", Desc(UBLK_IO_OP_FLUSH, 0, 0), nullptr, 0, nullptr, nullptr},
      {"read of the last sector", Desc(UBLK_IO_OP_READ, end - 1, 1), nullptr, kSector, nullptr, nullptr},
      {"read past the end", Desc(UBLK_IO_OP_READ, end - 1, 2), nullptr, -EINVAL, nullptr, "beyond the end"},
      {"write past the end", Desc(UBLK_IO_OP_WRITE, end, 1), &data, -EINVAL, nullptr, "beyond the end"},
      {"larger than the buffer", Desc(UBLK_IO_OP_READ, 0, kBuf / kSector + 1), nullptr, -EINVAL, nullptr,
       "more than its buffer holds"},
      {"discard", Desc(3, 0, 8), nullptr, -EOPNOTSUPP, nullptr, "unknown operation 3"},
  };
  std::vector<uint8_t> buf(kBuf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(buf.data(), 0xee, buf.size());
    if (c.fill != nullptr) std::memcpy(buf.data(), c.fill->data(), c.fill->size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(Ublk_Serve(ex.get(), c.desc, buf.data(), kBuf), c.answer);
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (c.warning == nullptr) {
      EXPECT_EQ(warnings, "");
    } else {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
    if (c.expect != nullptr) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + c.expect->size()), *c.expect);
    }
  }
}

// A read-only export refuses writes with EPERM and still reads.
TEST_F(UblkServeTest, ReadOnlyExportRefusesWrites) {
  std::unique_ptr<Export> ex = Open(false, true);
  ASSERT_NE(ex, nullptr);
  std::vector<uint8_t> buf(kBuf, 'w');
  testing::internal::CaptureStderr();
  EXPECT_EQ(Ublk_Serve(ex.get(), Desc(UBLK_IO_OP_WRITE, 0, 1), buf.data(), kBuf), -EPERM);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("read-only mode"), std::string::npos) << warnings;
  EXPECT_EQ(Ublk_Serve(ex.get(), Desc(UBLK_IO_OP_READ, 0, 1), buf.data(), kBuf), static_cast<int32_t>(kSector));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + kSector), testsupport::PatternSectors(1, 0, 1));
}

// Once a flush failed, the writes it covered may be lost whatever a later
// sync answers: every later flush and FUA write of the export fails, over
// ublk and over an NBD session of the same export alike.
TEST_F(UblkServeTest, FailedFlushFailsEveryLaterOneOfTheExport) {
  Disk_SetFailurePolicy(Disk_FailGiveUp);
  std::unique_ptr<Export> ex = Open(true);
  ASSERT_NE(ex, nullptr);
  std::vector<uint8_t> buf(kBuf, 'f');
  ASSERT_EQ(Ublk_Serve(ex.get(), Desc(UBLK_IO_OP_WRITE, 0, 8), buf.data(), kBuf), static_cast<int32_t>(8 * kSector));
  static int fails;
  fails = 1;
  auto failOnce = [](int fd) -> int {
    if (fails > 0) {
      --fails;
      errno = EIO;
      return -1;
    }
    return Syscall_Defaults().fdatasync(fd);
  };
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.fdatasync)>> datasync(g_sys.fdatasync, failOnce);
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.fsync)>> sync(g_sys.fsync, failOnce);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Ublk_Serve(ex.get(), Desc(UBLK_IO_OP_FLUSH, 0, 0), buf.data(), kBuf), -EIO);
  EXPECT_EQ(fails, 0);  // the sync was asked, and failed
  EXPECT_EQ(Ublk_Serve(ex.get(), Desc(UBLK_IO_OP_FLUSH, 0, 0), buf.data(), kBuf), -EIO);
  EXPECT_EQ(Ublk_Serve(ex.get(), Desc(UBLK_IO_OP_WRITE, 0, 8, UBLK_IO_F_FUA), buf.data(), kBuf), -EIO);

  // A session of the same export sees the failure too.
  uint16_t port = 0;
  UniqueFd listen = testsupport::ListenOnLoopback(&port);
  testsupport::NbdTestClient client(port);
  ASSERT_TRUE(client.connected());
  const int fd = ::accept(listen.get(), nullptr, nullptr);
  ASSERT_GE(fd, 0);
  std::thread server([&] {
    Transport transport(fd);
    ExportSession(ex.get(), &transport).Serve();
    ::shutdown(fd, SHUT_RDWR);
  });
  EXPECT_EQ(client.Flush(), EIO);
  client.Close();
  server.join();
  ::close(fd);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Sent an error reply to a failed disk flush"), std::string::npos) << warnings;
}

// ---- Reads of stored runs through an io_uring ----

// A chain on disk: the root stores grains 0-3 and 8, the child grains 2, 3
// and 5 (grains of 32 sectors), so a read can mix the child's runs, the
// parent's and sectors no file stores. `ring` is a plain io_uring of this
// host, as a queue's is without the driver's commands.
class UblkReadsTest : public UblkServeTest {
 protected:
  void SetUp() override {
    UblkServeTest::SetUp();
    CowBuilder root = CowBuilder::Root(130, 16, 63);
    root.Store(0, testsupport::PatternSectors(1, 0, 128)).Store(256, testsupport::PatternSectors(2, 256, 32));
    root.WriteTo(dir_.File("root.cow"));
    CowBuilder child = CowBuilder::Child(dir_.File("root.cow"), root.capacity(), root.generation());
    child.Store(64, testsupport::PatternSectors(3, 64, 64)).Store(160, testsupport::PatternSectors(4, 160, 32));
    child.WriteTo(dir_.File("child.cow"));
    ASSERT_EQ(io_uring_queue_init(64, &ring_, 0), 0);
  }
  void TearDown() override {
    io_uring_queue_exit(&ring_);
    UblkServeTest::TearDown();
  }
  std::unique_ptr<Export> OpenChild() {
    DiskHandle* disk = Disk_OpenWithoutLock(dir_.File("child.cow").c_str(), false);
    EXPECT_NE(disk, nullptr) << Pending();
    if (disk == nullptr) return nullptr;
    return std::make_unique<Export>(disk, Extent_OfDisk(disk), true, ExportSettings{}, true);
  }
  // Submits what Begin queued and takes completions until the request of
  // `tag` is answered: true when every byte came in.
  bool Finish(UblkReads* reads, uint16_t want) {
    while (reads->inFlight() > 0) {
      EXPECT_GE(io_uring_submit(&ring_), 0);
      io_uring_cqe* cqe = nullptr;
      if (io_uring_wait_cqe(&ring_, &cqe) != 0) return false;
      const uint64_t data = cqe->user_data;
      const int32_t res = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      EXPECT_TRUE(UblkReads::Owns(data));
      uint16_t tag = 0;
      bool ok = false;
      if (reads->Complete(data, res, &tag, &ok)) {
        EXPECT_EQ(tag, want);
        return ok;
      }
    }
    ADD_FAILURE() << "no read under way";
    return false;
  }
  io_uring ring_{};
};

// Each read gives the bytes the backend gives: the child's runs, the
// parent's, zeros where no file stores the sectors (answered at once), and
// ranges that are not runs (past the end, nothing) are left to the
// backend. Through the ring alone; with what the page cache holds copied
// at once (the files were just written: all of it, as a rule); and with
// views, where a read that one run holds (a file's or zeros) is seen in
// the view of its file.
TEST_F(UblkReadsTest, ReadsGiveTheBytesOfTheBackend) {
  std::unique_ptr<Export> ex = OpenChild();
  ASSERT_NE(ex, nullptr);
  const uint64_t end = ex->extent().count;
  enum Kind { kFiles, kZeros, kBackend };
  struct Case {
    const char* what;
    uint64_t first;
    uint32_t count;
    Kind kind;
    bool oneRun;
  } cases[] = {
      {"in one grain of the child", 70, 8, kFiles, true},
      {"the child's two grains", 64, 64, kFiles, true},
      {"the parent's grain", 8, 16, kFiles, true},
      {"parent, child, parent", 40, 64, kFiles, false},
      {"child, nothing stored, child, parent, nothing", 100, 240, kFiles, false},
      {"nothing stored", 300, 64, kZeros, true},
      {"the last sector", end - 1, 1, kZeros, true},
      {"past the end", end - 1, 2, kBackend, false},
      {"no sectors", 0, 0, kBackend, false},
  };
  enum Mode { kRing, kCache, kViews };
  const char* const modeNames[] = {"through the ring", "from the cache", "with views"};
  UblkFileViews views(end * kSector, kBuf * 8);
  std::vector<uint8_t> got(kBuf * 8), want(kBuf * 8);
  for (const Mode mode : {kRing, kCache, kViews}) {
    UblkReads reads(&ring_, 4, mode == kCache);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + modeNames[mode]);
      std::memset(got.data(), 0xee, got.size());
      const uint8_t* view = nullptr;
      const UblkReads::Began began = reads.Begin(ex.get(), 2, c.first, c.count, got.data(),
                                                 mode == kViews ? &views : nullptr, &view);
      if (c.kind == kBackend) {
        EXPECT_EQ(began, UblkReads::Began::kNotMapped);
        continue;
      }
      ASSERT_EQ(Backend_Request(ex.get(), BackendOp::kRead, c.first, c.count, want.data(), nullptr), 0);
      if (mode == kViews && c.oneRun) {
        ASSERT_EQ(began, UblkReads::Began::kView);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(std::memcmp(view, want.data(), size_t{c.count} * kSector), 0);
        continue;
      }
      if (c.kind == kZeros) {
        EXPECT_EQ(began, UblkReads::Began::kDone);
      } else if (mode == kCache) {
        EXPECT_NE(began, UblkReads::Began::kNotMapped);
      } else {
        EXPECT_EQ(began, UblkReads::Began::kQueued);
      }
      if (began == UblkReads::Began::kQueued) {
        EXPECT_TRUE(Finish(&reads, 2));
      }
      EXPECT_EQ(reads.inFlight(), 0u);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), size_t{c.count} * kSector), 0);
    }
  }
}

// Writes served a moment ago, into grains the child did not store (their
// table entries still held back until a flush) and over stored ones, read
// back through the ring as written.
TEST_F(UblkReadsTest, ReadsSeeTheWritesBeforeThem) {
  DiskHandle* disk = Disk_OpenWithoutLock(dir_.File("child.cow").c_str(), true);
  ASSERT_NE(disk, nullptr) << Pending();
  Export ex(disk, Extent_OfDisk(disk), false, ExportSettings{}, true);
  std::string data = testsupport::PatternSectors(9, 0, 64);
  ASSERT_EQ(Ublk_Serve(&ex, Desc(UBLK_IO_OP_WRITE, 600, 64), data.data(), kBuf), static_cast<int32_t>(64 * kSector));
  ASSERT_EQ(Ublk_Serve(&ex, Desc(UBLK_IO_OP_WRITE, 70, 16), data.data(), kBuf), static_cast<int32_t>(16 * kSector));
  UblkReads reads(&ring_, 1, false);
  std::vector<uint8_t> got(kBuf);
  ASSERT_EQ(reads.Begin(&ex, 0, 600, 64, got.data()), UblkReads::Began::kQueued);
  EXPECT_TRUE(Finish(&reads, 0));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 64 * kSector), data);
  ASSERT_EQ(reads.Begin(&ex, 0, 64, 32, got.data()), UblkReads::Began::kQueued);
  EXPECT_TRUE(Finish(&reads, 0));
  EXPECT_EQ(std::string(got.begin() + 6 * kSector, got.begin() + 22 * kSector), data.substr(0, 16 * kSector));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 6 * kSector), testsupport::PatternSectors(3, 64, 6));
}

// Requests of several tags under way at once each get their own bytes,
// whatever order their reads complete in.
TEST_F(UblkReadsTest, ReadsOfSeveralTagsAtOnce) {
  std::unique_ptr<Export> ex = OpenChild();
  ASSERT_NE(ex, nullptr);
  constexpr uint16_t kTags = 8;
  UblkReads reads(&ring_, kTags, false);
  std::vector<std::vector<uint8_t>> bufs(kTags, std::vector<uint8_t>(kBuf));
  for (uint16_t tag = 0; tag < kTags; ++tag) {
    ASSERT_EQ(reads.Begin(ex.get(), tag, tag * 24u, 48, bufs[tag].data()), UblkReads::Began::kQueued);
  }
  ASSERT_EQ(io_uring_submit(&ring_), static_cast<int>(reads.inFlight()));
  std::vector<bool> answered(kTags, false);
  for (unsigned left = kTags; left > 0;) {
    io_uring_cqe* cqe = nullptr;
    ASSERT_EQ(io_uring_wait_cqe(&ring_, &cqe), 0);
    uint16_t tag = 0;
    bool ok = false;
    const bool last = reads.Complete(cqe->user_data, cqe->res, &tag, &ok);
    io_uring_cqe_seen(&ring_, cqe);
    if (!last) continue;
    EXPECT_TRUE(ok);
    EXPECT_FALSE(answered[tag]);
    answered[tag] = true;
    --left;
  }
  std::vector<uint8_t> want(kBuf);
  for (uint16_t tag = 0; tag < kTags; ++tag) {
    ASSERT_EQ(Backend_Request(ex.get(), BackendOp::kRead, tag * 24u, 48, want.data(), nullptr), 0);
    EXPECT_EQ(std::memcmp(bufs[tag].data(), want.data(), 48 * kSector), 0) << "tag " << tag;
  }
}

// A read in more pieces than a request takes through the ring goes to the
// backend: a child storing every other one-sector grain of its parent.
TEST_F(UblkReadsTest, ManyPiecesGoThroughTheBackend) {
  CowBuilder root = CowBuilder::Root(130, 16, 63, 1);
  root.Store(0, testsupport::PatternSectors(5, 0, 128));
  root.WriteTo(dir_.File("root.cow"));
  CowBuilder child = CowBuilder::Child(dir_.File("root.cow"), root.capacity(), root.generation(), 1);
  for (uint32_t s = 0; s < 128; s += 2) child.Store(s, testsupport::PatternSectors(6, s, 1));
  child.WriteTo(dir_.File("child.cow"));
  std::unique_ptr<Export> ex = OpenChild();
  ASSERT_NE(ex, nullptr);
  UblkReads reads(&ring_, 1, false);
  std::vector<uint8_t> buf(kBuf);
  // One run a sector.
  ASSERT_EQ(reads.Begin(ex.get(), 0, 0, UblkReads::kMaxRuns, buf.data()), UblkReads::Began::kQueued);
  EXPECT_TRUE(Finish(&reads, 0));
  EXPECT_EQ(reads.Begin(ex.get(), 0, 0, UblkReads::kMaxRuns + 1, buf.data()), UblkReads::Began::kNotMapped);
  EXPECT_EQ(reads.inFlight(), 0u);
}

// A file cut shorter than its tables: the read through the ring comes
// back short and says so, and the backend's read of the same request answers
// the error with its warning, as it does without the ring.
TEST_F(UblkReadsTest, ShortFileReadIsReadAgainThroughTheBackend) {
  Disk_SetFailurePolicy(Disk_FailGiveUp);
  std::unique_ptr<Export> ex = OpenChild();
  ASSERT_NE(ex, nullptr);
  // Cut once open: the map still places the last grain where it was.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("child.cow").c_str(), &st), 0);
  ASSERT_EQ(::truncate(dir_.File("child.cow").c_str(), st.st_size - 16 * kSector), 0);
  std::vector<uint8_t> buf(kBuf);
  for (const bool fromCache : {false, true}) {
    UblkReads reads(&ring_, 1, fromCache);
    ASSERT_EQ(reads.Begin(ex.get(), 0, 160, 32, buf.data()), UblkReads::Began::kQueued) << fromCache;
    EXPECT_FALSE(Finish(&reads, 0));
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Ublk_Serve(ex.get(), Desc(UBLK_IO_OP_READ, 160, 32), buf.data(), kBuf), -EIO);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Sent an error reply to a failed disk read"), std::string::npos) << warnings;
}

// A view shows only bytes inside the file and in the page cache: not past
// the file's end until the file grows that far, not a range the file holds
// but nothing has read yet (the driver's copy would wait for the device).
TEST(UblkFileViews, OnlyBytesOfTheFileInThePageCache) {
  testsupport::TempDir dir;
  const std::string path = dir.File("file");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(fd.valid());
  const std::string bytes = testsupport::PatternSectors(8, 0, 16);
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  UblkFileViews views(1 << 20, kBuf);
  const uint8_t* view = views.Find(fd.get(), 512, 1024);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), 1024), bytes.substr(512, 1024));
  EXPECT_EQ(views.Find(fd.get(), 7680, 1024), nullptr);  // past the end
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 8192), static_cast<ssize_t>(bytes.size()));
  view = views.Find(fd.get(), 8192, 1024);  // grown since
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), 1024), bytes.substr(0, 1024));
  // A hole of a longer file: no page of it is cached before it is read.
  ASSERT_EQ(::ftruncate(fd.get(), 1 << 20), 0);
  EXPECT_EQ(views.Find(fd.get(), 512 << 10, 4096), nullptr);
  EXPECT_EQ(views.Find(fd.get(), 0, 0), nullptr);
  const uint8_t* zeros = views.Zeros(kBuf);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(zeros), kBuf), std::string(kBuf, '\0'));
  EXPECT_EQ(views.Zeros(kBuf + 1), nullptr);
}

// Pages read through a view are mapped into the process, where the page
// cache cannot drop them when told to; once given back (after enough reads
// from views, or when idle), it can.
TEST(UblkFileViews, GivenBackPagesCanLeaveThePageCache) {
  testsupport::TempDir dir;
  const std::string path = dir.File("file");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(fd.valid());
  const std::string bytes = testsupport::PatternSectors(8, 0, 64);
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle" : "after enough reads");
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fdatasync(fd.get()), 0);
    UblkFileViews views(1 << 20, kBuf);
    const uint8_t* view = views.Find(fd.get(), 0, bytes.size());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), bytes.size()), bytes);  // maps the pages
    views.Committed(idle ? bytes.size() : UblkFileViews::kReleaseBytes - 1);
    views.Release(false);  // not yet
    ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_NE(views.Find(fd.get(), 0, bytes.size()), nullptr);  // still there: mapped
    if (!idle) views.Committed(1);
    views.Release(idle);
    ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_EQ(views.Find(fd.get(), 0, bytes.size()), nullptr);
  }
}

TEST(UblkNames, BlockPathsAndTheirNumbers) {
  EXPECT_EQ(Ublk_BlockPath(3), "/dev/ublkb3");
  EXPECT_EQ(Ublk_CharPath(12), "/dev/ublkc12");
  struct Case {
    const char* path;
    bool ok;
    uint32_t id;
  } cases[] = {
      {"/dev/ublkb0", true, 0},      {"/dev/ublkb17", true, 17},  {"ublkb5", true, 5},
      {"/dev/ublkb", false, 0},      {"/dev/ublkc0", false, 0},   {"/dev/ublkb1p2", false, 0},
      {"/dev/ublkb01", false, 0},    {"/dev/nbd0", false, 0},     {"/dev/ublkb12345678", false, 0},
      {"/dev/ublkb-1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t id = 99;
    EXPECT_EQ(Ublk_ParseBlockPath(c.path, &id), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
  }
}

// Without the driver, or without the right to use it, the message says
// what to do, and that attach without --ublk uses NBD.
TEST(UblkControlOpen, MissingDriverSaysHowToLoadIt) {
  static int answer;
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.open)>> open(
      g_sys.open, [](const char* path, int flags, mode_t mode) -> int {
        if (std::strcmp(path, "/dev/ublk-control") != 0) return Syscall_Defaults().open(path, flags, mode);
        errno = answer;
        return -1;
      });
  struct Case {
    int err;
    const char* says;
  } cases[] = {
      {ENOENT, "modprobe ublk_drv"},
      {ENXIO, "modprobe ublk_drv"},
      {EACCES, "no access to /dev/ublk-control"},
      {EMFILE, "cannot open /dev/ublk-control: Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    answer = c.err;
    UblkControl control;
    std::string why;
    EXPECT_FALSE(control.Open(&why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    if (c.err != EMFILE) {
      EXPECT_NE(why.find("without --ublk uses NBD"), std::string::npos) << why;
    }
    UblkDevInfo info;
    EXPECT_EQ(control.Info(0, &info), EBADF);  // no command without the driver
  }
}

}  // namespace
