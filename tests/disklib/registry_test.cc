// The disk-type registry and the diagnostics every module reports through.
#include <gtest/gtest.h>

#include <string>

#include "disklib/disk.h"
#include "disklib/stubdisk.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDir;

// These tests pin down the exact messages and results at the edges of opening a disk, and then the
// output of the diagnostics. Opening goes through Disk_Open, whose reasons collect in the pending
// message text; that text outlives a call, so the tests that read it reset it before and after.
// The remaining tests call the stub type, the handle allocator and the diagnostic macros directly.
TEST(Registry, MissingFileFailsBeforeAnyOpener) {
  Msg_Reset();
  TempDir dir;
  std::string name = dir.File("nope");
  EXPECT_EQ(Disk_Open(name.c_str(), false, false), nullptr);
  EXPECT_EQ(std::string(Msg_PendingText()),
            "Failed to open disk " + name + ": No such file or directory\n");
  Msg_Reset();
}

TEST(Registry, FileOfNoKnownTypeLeavesOnlyTheRegistryReason) {
  Msg_Reset();
  TempDir dir;
  // The rows are an empty file, two files of one repeated byte, and one that starts with four
  // letters and goes on with zeros.
  for (const std::string& bytes : {std::string(), std::string(1635, 'x'), std::string(4096, '\0'),
                                   std::string("DWOC") + std::string(4092, '\0')}) {
    std::string name = dir.File("plain");
    testsupport::WriteFile(name, bytes);
    EXPECT_EQ(Disk_Open(name.c_str(), true, true), nullptr);
    // The whole text is compared, so a reason left behind by a single opener would fail the test.
    EXPECT_EQ(std::string(Msg_PendingText()), "\"" + name + "\" is not a recognized disk type.\n");
    Msg_Reset();
  }
}

TEST(Registry, StubsDeclineAndCreateNothing) {
  EXPECT_EQ(StubDisk_Open("anything", true).kind, DiskOpenResult::Kind::NotThisType);
  DiskCreateParams params{2, 0};
  EXPECT_EQ(StubDisk_Create("anything", 1, 1, 1, &params), nullptr);
  EXPECT_EQ(DiskTypeOpeners[4], nullptr);
}

TEST(Registry, HandleStartsZeroedWithItsOwnName) {
  std::string name = "some/disk";
  DiskHandle* h = DiskHandleAlloc(name.c_str());
  // Changing the caller's string after the call shows that the handle holds its own copy of the
  // name.
  name[0] = 'X';
  EXPECT_EQ(h->name, "some/disk");
  EXPECT_EQ(h->capacity, 0u);
  EXPECT_EQ(h->read, nullptr);
  EXPECT_EQ(h->write, nullptr);
  EXPECT_EQ(h->parent, nullptr);
  EXPECT_FALSE(h->locked);
  DiskHandleFree(h);
  DiskHandleFree(nullptr);
}

TEST(Diagnostics, PanicReportsAndExitsWith255) {
  // EXPECT_EXIT runs the statement in a child process, so the test itself survives the exit. The
  // pattern leaves the line number open.
  EXPECT_EXIT(DIAG_ASSERT(FILEID_MSG, 1 + 1 == 3), testing::ExitedWithCode(255),
              "^Panic: ASSERT FAILED F\\(580\\):[0-9]+\n$");
  EXPECT_EXIT(DIAG_BUG(FILEID_MSG, 518), testing::ExitedWithCode(255),
              "^Panic: BUG F\\(580\\):[0-9]+ bugNr=518\n$");
  EXPECT_EXIT(DIAG_NOTREACHED(FILEID_COWDISK), testing::ExitedWithCode(255),
              "^Panic: NOTREACHED FAILED F\\(506\\):[0-9]+\n$");
}

TEST(Diagnostics, WarningAddsOnlyItsPrefixAndLogIsSilent) {
  testing::internal::CaptureStderr();
  Warning("first %d", 1);
  Warning("second\n");
  Log("never %s\n", "shown");
  DIAG_NOT_TESTED(FILEID_CONFIG);
  // Warning adds no newline, so the second prefix follows "first 1" directly; Log and
  // DIAG_NOT_TESTED leave no trace here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: first 1Warning: second\n");
}

}  // namespace
