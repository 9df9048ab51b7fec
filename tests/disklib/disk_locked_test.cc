// Whole-disk operations on a disk that another process holds: info works
// (it takes no lock); delete, commit, shrink, copy and an overwrite are
// refused and change nothing.
#include <string>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk_front.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

class DiskLockedTest : public CowOpsTest {
 protected:
  void SetUp() override {
    CowOpsTest::SetUp();
    root_ = File("root.cow");
    child_ = File("child.cow");
    CowBuilder::Root(20, 16, 64).Store(0, PatternSectors(1, 0, 64)).Store(64, Zeros(32)).WriteTo(root_);
    CowBuilder::Child(root_, 20480, 1).Store(200, PatternSectors(2, 200, 8)).WriteTo(child_);
  }
  std::string Locked(const std::string& name) const { return "Disk file " + name + " is locked by other VMs.\n"; }
  std::string root_, child_;
};

TEST_F(DiskLockedTest, InfoWorksOnADiskLockedForWritingElsewhere) {
  LockHolder holder(child_, true);
  ASSERT_TRUE(holder.held());
  DiskInfo* info = Disk_GetInfo(child_.c_str());
  ASSERT_NE(info, nullptr) << Pending();
  EXPECT_EQ(info->capacity, 20480u);
  EXPECT_EQ(std::string(info->u.cow.parentName), root_);
  Disk_FreeInfo(info);
  std::vector<COWDiskFileInfo> chain;
  ASSERT_TRUE(COWDisk_Describe(child_.c_str(), &chain)) << Pending();
  EXPECT_EQ(chain.size(), 2u);
}

TEST_F(DiskLockedTest, OperationsOnADiskInUseAreRefusedAndChangeNothing) {
  const std::string rootBytes = ReadFile(root_), childBytes = ReadFile(child_);
  {
    LockHolder holder(child_, true);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(Disk_Delete(child_.c_str()));
    EXPECT_NE(Pending().find(Locked(child_)), std::string::npos) << Pending();
    Msg_Reset();
    DiskCreateParams params{DISK_TYPE_COW, 0};
    g_recorder.questionAnswers = {0};  // Yes, overwrite
    EXPECT_FALSE(Disk_Create(child_.c_str(), 20, 16, 64, &params));
    EXPECT_NE(Pending().find(Locked(child_)), std::string::npos) << Pending();
    Msg_Reset();
    // The holder reads the parent: it cannot be opened for writing.
    bool resumed = false;
    EXPECT_FALSE(COWDisk_Commit(child_.c_str(), &resumed));
    EXPECT_NE(Pending().find(Locked(root_)), std::string::npos) << Pending();
    Msg_Reset();
  }
  {
    // The parent in use: it cannot be written, shrunk or overwritten.
    LockHolder holder(root_, true);
    ASSERT_TRUE(holder.held());
    bool resumed = false;
    EXPECT_FALSE(COWDisk_Commit(child_.c_str(), &resumed));
    EXPECT_NE(Pending().find(Locked(root_)), std::string::npos) << Pending();
    Msg_Reset();
    g_recorder.questionAnswers = {0};
    EXPECT_FALSE(COWDisk_Shrink(root_.c_str()));
    EXPECT_NE(Pending().find(Locked(root_)), std::string::npos) << Pending();
    Msg_Reset();
    DiskCreateParams params{DISK_TYPE_COW, 0};
    EXPECT_FALSE(Disk_Copy(File("copy.cow").c_str(), child_.c_str(), &params));
    EXPECT_NE(Pending().find(Locked(root_)), std::string::npos) << Pending();
  }
  EXPECT_EQ(ReadFile(root_), rootBytes);
  EXPECT_EQ(ReadFile(child_), childBytes);
}

}  // namespace
