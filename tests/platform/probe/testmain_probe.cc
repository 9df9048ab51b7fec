// Run by TestMain.ATestThatLeavesAnEntryReplacedFails, never by CTest: a
// test that leaves system-call entries replaced, which the test main must
// fail, and one after it that must find the real calls in place.
#include <gtest/gtest.h>

#include "platform/syscall.h"

TEST(Probe, LeavesEntriesReplaced) {
  g_sys.kill = [](pid_t, int) { return 0; };
  g_sys.link = [](const char*, const char*) { return 0; };
}

TEST(Probe, StartsWithTheRealCalls) {
  for (int i = 0; i < Syscall_Count(); ++i) EXPECT_TRUE(Syscall_IsDefault(i)) << Syscall_Name(i);
}
