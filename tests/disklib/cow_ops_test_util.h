// Test helpers for the whole-disk operations: the COW write fixture with
// the faulty pwrite in the system-call table as well (the operations write
// headers, generations and copied files through it), recorded progress
// lines, headers read straight from files, and reference results made one
// sector at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "tests/disklib/cow_write_test_util.h"
#include "tests/support/cow_builder.h"
#include "tests/support/test_support.h"

namespace cowops {

using cowwrite::kSector;

struct Progress {
  int percent;
  std::string text;
  bool operator==(const Progress&) const = default;
};
inline std::vector<Progress> g_progress;

inline void PrintTo(const Progress& p, std::ostream* os) { *os << "{" << p.percent << ", \"" << p.text << "\"}"; }

class CowOpsTest : public cowwrite::CowWriteTestBase {
 protected:
  void SetUp() override {
    CowWriteTestBase::SetUp();
    g_progress.clear();
    MsgCallbacks cb;
    Msg_GetCallbacks(&cb);
    cb.progress = [](const char* text, int percent) { g_progress.push_back({percent, text}); };
    Msg_SetCallbacks(&cb);
    g_sys.pwrite = cowwrite::FaultyPwrite;
  }
  void TearDown() override {
    Syscall_Reset(nullptr);
    CowWriteTestBase::TearDown();
  }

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
};

// The disk `name` opens; whatever it said is dropped.
inline bool Opens(const std::string& name) {
  DiskHandle* disk = DiskOpen(name.c_str(), false, false, false);
  if (disk != nullptr) disk->close(disk);
  return disk != nullptr;
}

}  // namespace cowops
