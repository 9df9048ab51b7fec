// The main of every unit-test binary. Before each test it puts every piece
// of process-wide state back as a process starts (the message buffer and
// front end, the hint switches, the configuration, what the host
// information remembers, the partition table, the COW chain list and the
// system-call table); after each test it checks that
// the test gave back every entry of the system-call table it replaced. So no
// test sees what an earlier one left behind, whatever order they run in.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "host/hostinfo.h"
#include "mapper/partition.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

void ResetProcessState() {
  Syscall_Reset(nullptr);
  Msg_ResetForTest();
  Config_ResetForTest();
  Hostinfo_ResetForTest();
  Partition_ResetForTest();
  COWDisk_ResetForTest();
  Disk_ResetForTest();
}

class ProcessStateListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ResetProcessState(); }

  // Runs before the result is printed (end events go to the listeners in
  // reverse order), so a failure added here shows on the test itself.
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::string replaced;
    for (int i = 0; i < Syscall_Count(); ++i) {
      if (!Syscall_IsDefault(i)) replaced += std::string(replaced.empty() ? "" : ", ") + Syscall_Name(i);
    }
    if (!replaced.empty()) {
      ADD_FAILURE() << "the test left these system-call entries replaced: " << replaced;
    }
    ResetProcessState();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateListener);
  return RUN_ALL_TESTS();
}
