// The data path's failure policies: by default a failed file write asks to
// retry (and Retry goes on); with the give-up policy a server installs, the
// slot call answers the errno at once, asks nothing, and the disk stays
// usable, each sector old or new; outside a slot call the question is
// asked whatever the policy.
#include "disklib/disk_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "disklib/diskmap.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/test_support.h"

namespace {

using cowtest::CowTest;
using testsupport::g_recorder;
using testsupport::CowBuilder;
using testsupport::PatternSectors;
using testsupport::SyscallOverride;

// Calls pass until `g_passes` have passed, then the next `g_failures` fail
// with `g_errno`.
int g_passes = 0;
int g_failures = 0;
int g_errno = 0;

bool FailThisCall() {
  if (g_passes > 0) {
    --g_passes;
    return false;
  }
  if (g_failures == 0) return false;
  --g_failures;
  errno = g_errno;
  return true;
}

ssize_t FailingPwrite(int fd, const void* buf, size_t count, off_t offset) {
  return FailThisCall() ? -1 : Syscall_Defaults().pwrite(fd, buf, count, offset);
}

ssize_t FailingPread(int fd, void* buf, size_t count, off_t offset) {
  return FailThisCall() ? -1 : Syscall_Defaults().pread(fd, buf, count, offset);
}

using PwriteFn = std::remove_pointer_t<decltype(g_sys.pwrite)>;
using PreadFn = std::remove_pointer_t<decltype(g_sys.pread)>;

class DiskFailureTest : public CowTest {
 protected:
  void SetUp() override {
    CowTest::SetUp();
    g_passes = g_failures = 0;
    Open();
  }
  void TearDown() override {
    Disk_SetFailurePolicy(nullptr);
    if (disk_ != nullptr) disk_->close(disk_);
    CowTest::TearDown();
  }

  // A fresh root disk of 131040 sectors (8 grain tables' ranges) with its
  // first grain stored, open for writing. The first write renews the
  // generation (with a warning of its own when that fails), so it is done
  // here; the writes of the tests fail data and tables instead.
  void Open() {
    if (disk_ != nullptr) disk_->close(disk_);
    CowBuilder::Root(130, 16, 63).Store(0, PatternSectors(1, 0, 32)).WriteTo(dir_.File("root.cow"));
    disk_ = Disk_OpenWithoutLock(dir_.File("root.cow").c_str(), true);
    ASSERT_NE(disk_, nullptr) << Pending();
    ASSERT_EQ(disk_->write(disk_, 2000, 1, PatternSectors(9, 2000, 1).data()), 0);
    ASSERT_EQ(Disk_Flush(disk_), 0);
  }

  // Each sector of the range reads zeros (never written) or `fresh`.
  void ExpectOldOrNew(uint32_t first, const std::string& fresh) {
    const std::string got = Read(disk_, first, static_cast<uint32_t>(fresh.size() / 512));
    for (size_t s = 0; s < fresh.size() / 512; ++s) {
      const std::string sector = got.substr(s * 512, 512);
      EXPECT_TRUE(sector == std::string(512, '\0') || sector == fresh.substr(s * 512, 512)) << "sector " << first + s;
    }
  }

  testsupport::TempDir dir_;
  DiskHandle* disk_ = nullptr;
};

// A write into a table's range of its own and a flush, with their n-th file
// write failed (the grains, the table, the root directory): the call answers the error
// and nothing is asked; the handle serves reads and refuses later writes;
// reopened, every sector is old or new and the earlier writes are there.
TEST_F(DiskFailureTest, GiveUpAnswersTheErrorWithoutAQuestion) {
  ASSERT_EQ(Disk_SetFailurePolicy(Disk_FailGiveUp), nullptr);
  constexpr uint32_t kFirst = 3 * 16384 + 20;  // a range without a table
  const std::string fresh = PatternSectors(7, kFirst, 40);
  const struct {
    const char* name;
    int err;
  } kKinds[] = {{"full", ENOSPC}, {"io", EIO}, {"short", 0}};
  for (const auto& kind : kKinds) {
    int failedAt = 0;
    for (int n = 0; n < 10; ++n) {
      SCOPED_TRACE(std::string(kind.name) + " at write " + std::to_string(n + 1));
      Open();
      int rc;
      {
        SyscallOverride<PwriteFn> fail(g_sys.pwrite, FailingPwrite);
        g_passes = n;
        g_failures = 1;
        g_errno = kind.err;
        rc = disk_->write(disk_, kFirst, 40, fresh.data());
        if (rc == 0) rc = Disk_Flush(disk_);
      }
      EXPECT_TRUE(g_recorder.questions.empty());
      if (g_failures == 1) {  // the write and its flush needed fewer file writes
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Read(disk_, kFirst, 40), fresh);
        break;
      }
      ++failedAt;
      EXPECT_EQ(rc, kind.err != 0 ? kind.err : ENOSPC);  // a short write found no room
      EXPECT_NE(Pending().find("Operation on file"), std::string::npos) << Pending();
      Msg_Reset();
      ExpectOldOrNew(kFirst, fresh);
      EXPECT_EQ(disk_->write(disk_, 5000, 1, fresh.data()), EIO);
      EXPECT_NE(Pending().find("takes no more writes"), std::string::npos) << Pending();
      Msg_Reset();
      EXPECT_EQ(Read(disk_, 2000, 1), PatternSectors(9, 2000, 1));
      disk_->close(disk_);
      disk_ = Disk_OpenWithoutLock(dir_.File("root.cow").c_str(), false);
      ASSERT_NE(disk_, nullptr) << Pending();
      ExpectOldOrNew(kFirst, fresh);
      EXPECT_EQ(Read(disk_, 2000, 1), PatternSectors(9, 2000, 1));
      EXPECT_EQ(Read(disk_, 0, 32), PatternSectors(1, 0, 32));
    }
    EXPECT_GE(failedAt, 3) << kind.name;  // grains, table, root directory (at the write or the flush)
  }
  // A failed read answers its errno too, and the next read is served.
  disk_->close(disk_);
  disk_ = Disk_OpenWithoutLock(dir_.File("root.cow").c_str(), false);
  ASSERT_NE(disk_, nullptr);
  SyscallOverride<PreadFn> fail(g_sys.pread, FailingPread);
  g_failures = 1;
  g_errno = EIO;
  std::string buf(8 * 512, '\0');
  EXPECT_EQ(disk_->read(disk_, 0, 8, buf.data()), EIO);
  EXPECT_TRUE(g_recorder.questions.empty());
  Msg_Reset();
  EXPECT_EQ(disk_->read(disk_, 0, 8, buf.data()), 0);
  EXPECT_EQ(buf, PatternSectors(1, 0, 8));
}

// The console question, the default: Retry tries the write again.
TEST_F(DiskFailureTest, ByDefaultTheUserIsAskedAndRetryGoesOn) {
  testsupport::InstallRecorder(0);  // Retry
  SyscallOverride<PwriteFn> fail(g_sys.pwrite, FailingPwrite);
  g_failures = 2;
  g_errno = ENOSPC;
  const std::string fresh = PatternSectors(8, 200, 8);
  EXPECT_EQ(disk_->write(disk_, 200, 8, fresh.data()), 0);
  ASSERT_EQ(g_recorder.questions.size(), 2u);
  EXPECT_NE(g_recorder.questions[0].text.find("failed (write: No space left on device)"), std::string::npos)
      << g_recorder.questions[0].text;
  EXPECT_EQ(Read(disk_, 200, 8), fresh);
}

// Whole-disk operations have no request to fail: outside a slot call the
// give-up policy is not asked, the question is.
TEST_F(DiskFailureTest, OutsideASlotCallTheQuestionIsAsked) {
  Disk_SetFailurePolicy(Disk_FailGiveUp);
  testsupport::InstallRecorder(0);
  EXPECT_TRUE(DiskFailure_Retry(disk_, EIO, "write"));
  EXPECT_EQ(g_recorder.questions.size(), 1u);
}

}  // namespace
