// A child over a parent that narrows the ranges it allows: reads of the
// allowed part only, the truncation warning, the wild-read hint, and the
// commit's skipped sectors and wild-write question. The parent is a
// test-only disk type that offers validRange.
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

// A disk of `capacity` sectors that allows only [allowFirst, allowEnd) and
// records its reads and writes; sector s reads PatternSectors(7, s, 1).
class RangedDisk {
 public:
  struct Call {
    uint32_t first, count;
    bool operator==(const Call&) const = default;
  };

  RangedDisk(const std::string& name, uint32_t capacity, uint32_t allowFirst, uint32_t allowEnd)
      : allowFirst_(allowFirst), allowEnd_(allowEnd) {
    handle_ = DiskHandleAlloc(name.c_str());
    handle_->capacity = capacity;
    handle_->generation = 1;
    handle_->cylinders = capacity;
    handle_->heads = handle_->sectors = 1;
    handle_->state = this;
    handle_->read = [](DiskHandle* d, uint32_t first, uint32_t count, void* buf) {
      Of(d)->reads.push_back({first, count});
      testsupport::FillPattern(7, first, count, static_cast<uint8_t*>(buf));
      return 0;
    };
    handle_->write = [](DiskHandle* d, uint32_t first, uint32_t count, const void*) {
      Of(d)->writes.push_back({first, count});
      return 0;
    };
    handle_->validRange = [](DiskHandle* d, uint32_t first, uint32_t count, int, uint32_t* f, uint32_t* n) {
      RangedDisk* self = Of(d);
      const uint64_t a = std::max<uint64_t>(first, self->allowFirst_);
      const uint64_t b = std::min<uint64_t>(uint64_t{first} + count, self->allowEnd_);
      *f = a < b ? static_cast<uint32_t>(a) : 0;
      *n = a < b ? static_cast<uint32_t>(b - a) : 0;
    };
    handle_->close = [](DiskHandle* d) { ++Of(d)->closes; };
  }
  ~RangedDisk() { DiskHandleFree(handle_); }
  RangedDisk(const RangedDisk&) = delete;
  RangedDisk& operator=(const RangedDisk&) = delete;

  DiskHandle* handle() { return handle_; }
  std::vector<Call> reads, writes;
  int closes = 0;

 private:
  static RangedDisk* Of(DiskHandle* d) { return static_cast<RangedDisk*>(d->state); }
  uint32_t allowFirst_, allowEnd_;
  DiskHandle* handle_;
};

class CowRangedTest : public CowOpsTest {
 protected:
  // A child of `parent` storing the grain at `storedSector`.
  DiskHandle* OpenChild(RangedDisk& parent, uint32_t storedSector) {
    const std::string name = File("child.cow");
    CowBuilder::Child(parent.handle()->name, parent.handle()->capacity, 1)
        .Store(storedSector, PatternSectors(2, storedSector, 32))
        .WriteTo(name);
    DiskOpenResult r = COWDiskOpen(name.c_str(), false, parent.handle());
    EXPECT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Pending();
    return r.handle;
  }
};

struct ReadCase {
  const char* what;
  uint32_t allowFirst, allowEnd;
  uint32_t first, count;
  std::vector<RangedDisk::Call> reads;
  std::string warning;
  size_t hints;
};

TEST_F(CowRangedTest, ReadsTakeOnlyWhatTheParentAllows) {
  const ReadCase cases[] = {
      {"all allowed", 0, 4096, 100, 50, {{100, 50}}, "", 0},
      {"leading part allowed", 0, 120, 100, 50, {{100, 20}}, "Warning: Truncated <100 for 50> to <100 for 20>\n", 0},
      {"trailing part allowed", 130, 4096, 100, 50, {{130, 20}}, "Warning: Truncated <100 for 50> to <130 for 20>\n", 0},
      {"none of the run, some of its grain", 90, 100, 100, 20, {}, "Warning: Truncated <100 for 20> to <0 for 0>\n", 0},
      {"none of the grain", 2000, 4096, 100, 20, {}, "Warning: Truncated <100 for 20> to <0 for 0>\n", 1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    RangedDisk parent(File("raw"), 4096, c.allowFirst, c.allowEnd);
    DiskHandle* child = OpenChild(parent, 3000);
    g_recorder.hints.clear();
    testing::internal::CaptureStderr();
    const std::string got = Read(child, c.first, c.count);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(parent.reads, c.reads);
    // What was not read keeps the caller's bytes.
    for (uint32_t s = c.first; s < c.first + c.count; ++s) {
      bool inRead = false;
      for (const auto& r : c.reads) inRead = inRead || (s >= r.first && s < r.first + r.count);
      EXPECT_EQ(got.substr(size_t{s - c.first} * kSector, kSector),
                inRead ? PatternSectors(7, s, 1) : std::string(kSector, '\xee'))
          << "sector " << s;
    }
    ASSERT_EQ(g_recorder.hints.size(), c.hints);
    if (c.hints != 0) {
      EXPECT_EQ(g_recorder.hints[0].text.substr(0, 72),
                "There was an attempt to read 20 sector(s) starting at sector 100.  This ");
    }
    child->close(child);
    EXPECT_EQ(parent.closes, 1);
  }
}

TEST_F(CowRangedTest, CancelledWildReadEndsTheProcess) {
  RangedDisk parent(File("raw"), 4096, 2000, 4096);
  DiskHandle* child = OpenChild(parent, 3000);
  EXPECT_EXIT(
      {
        g_recorder.hintAnswers.push_back(std::pair(1, true));
        Read(child, 100, 20);
      },
      testing::ExitedWithCode(255), "Panic: CowRead error\n");
  child->close(child);
}

TEST_F(CowRangedTest, CommitSkipsWhatTheParentRefusesAfterAsking) {
  // Allowed: sectors 0 to 99. The child stores grains 0-31 (allowed),
  // 96-127 (partly), 1024-1055 and 2048-2079 (neither they nor their grains).
  RangedDisk parent(File("raw"), 4096, 0, 100);
  const std::string name = File("child.cow");
  CowBuilder::Child(parent.handle()->name, 4096, 1)
      .Store(0, PatternSectors(2, 0, 32))
      .Store(96, PatternSectors(2, 96, 32))
      .Store(1024, PatternSectors(2, 1024, 32))
      .Store(2048, PatternSectors(2, 2048, 32))
      .WriteTo(name);
  DiskOpenResult r = COWDiskOpen(name.c_str(), false, parent.handle());
  ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened);
  g_recorder.questionAnswers = {2};  // Ignore All
  testing::internal::CaptureStderr();
  r.handle->commit(r.handle);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Grain 0 in one write; sectors 96 to 99 one by one; the rest skipped.
  std::vector<RangedDisk::Call> want = {{0, 32}, {96, 1}, {97, 1}, {98, 1}, {99, 1}};
  EXPECT_EQ(parent.writes, want);
  // Sectors 100 to 127 share a grain with allowed sectors: skipped without
  // a question. Nothing of the grain at 1024 is allowed: the question, and
  // Ignore All skips the rest without asking again.
  ASSERT_EQ(g_recorder.questions.size(), 1u);
  EXPECT_EQ(g_recorder.questions[0].text.substr(0, 42), "There was an attempt to write sector 1024.");
  std::string expected;
  for (uint32_t s = 100; s < 128; ++s) expected += "Warning: Skipping write to sector " + std::to_string(s) + "\n";
  for (uint32_t s = 1025; s < 1056; ++s) expected += "Warning: Skipping write to sector " + std::to_string(s) + "\n";
  for (uint32_t s = 2048; s < 2080; ++s) expected += "Warning: Skipping write to sector " + std::to_string(s) + "\n";
  EXPECT_EQ(warnings, expected);
  r.handle->close(r.handle);
}

}  // namespace
