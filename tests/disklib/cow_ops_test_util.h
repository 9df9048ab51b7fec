// Test helpers for the whole-disk operations: the COW write fixture (its
// faulty pwrite sits in the system-call table, which the operations write
// headers, generations and copied files through), headers read straight
// from files, and disks written through the library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "msg/msg.h"
#include "tests/disklib/cow_write_test_util.h"
#include "tests/support/cow_builder.h"
#include "tests/support/msg_recorder.h"
#include "tests/support/test_support.h"

namespace cowops {

using cowwrite::kSector;
using testsupport::g_recorder;

class CowOpsTest : public cowwrite::CowWriteTestBase {
 protected:
  static COWDiskHeader HeaderOf(const std::string& file) {
    COWDiskHeader h;
    std::memset(&h, 0, sizeof h);
    const std::string bytes = testsupport::ReadFile(file);
    std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
    return h;
  }

  // Writes `bytes` at `sector` through the library (no lock).
  static void WriteThrough(const std::string& name, uint32_t sector, const std::string& bytes) {
    DiskHandle* disk = OpenUnlocked(name, true);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(Write(disk, sector, bytes), 0) << Msg_PendingText();
    disk->close(disk);
  }

  // The progress lines shown since the last call.
  static std::vector<std::pair<std::string, int>> TakeProgress() { return std::exchange(g_recorder.progress, {}); }
};

// The disk `name` opens (without a lock); what it said is dropped.
inline bool Opens(const std::string& name) {
  DiskHandle* disk = DiskOpen(name.c_str(), false, false, false);
  if (disk != nullptr) disk->close(disk);
  Msg_Reset();
  return disk != nullptr;
}

}  // namespace cowops
