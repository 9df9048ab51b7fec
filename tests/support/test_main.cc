// The main of every unit-test binary. Before each test it puts every piece
// of process-wide state back as a process starts (the message buffer and
// front end, the hint switches, the configuration, what the host
// information remembers, the partition table, the COW chain list and the
// system-call table), and points HOME and the system configuration files
// at an empty folder of its own, so that no test reads or writes the
// developer's ~/.pelnix or /etc/pelnix; after each test it checks that
// the test gave back every entry of the system-call table it replaced. So no
// test sees what an earlier one left behind, whatever order they run in.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "host/hostinfo.h"
#include "mapper/partition.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

// The folder standing in for the home directory and the system's
// configuration; made once per test binary, removed at its end.
std::string g_sandbox;

void MakeSandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelnix-testhome.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  g_sandbox = templ;
  mkdir((g_sandbox + "/home").c_str(), 0700);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

void RemoveSandbox() {
  if (!g_sandbox.empty()) nftw(g_sandbox.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void ResetProcessState() {
  Syscall_Reset(nullptr);
  Msg_ResetForTest();
  setenv("HOME", (g_sandbox + "/home").c_str(), 1);
  Config_ResetForTest();
  Config_SetSystemPaths((g_sandbox + "/etc/config").c_str(), (g_sandbox + "/lib").c_str());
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
  MakeSandbox();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateListener);
  int status = RUN_ALL_TESTS();
  RemoveSandbox();
  return status;
}
