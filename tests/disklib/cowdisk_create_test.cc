// Creating COW disks: the files made, field by field, the size limit, the
// reservation, children, overwriting, the remote file system hint, and the
// refusals that leave no file behind.
#include <sys/statfs.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk_front.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

// Follows symbolic links, and answers false for any stat failure, not just for a file that is
// absent.
bool Exists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

class CowCreateTest : public CowOpsTest {
 protected:
  // A null parent makes a root disk. Every outcome other than Opened comes back as nullptr, so a
  // test that needs to tell a failure from a cancel looks at the pending text or errno.
  DiskHandle* CreateRoot(const std::string& name, uint32_t c, uint32_t h, uint32_t s, uint32_t reserve = 0) {
    DiskOpenResult r = COWDisk_Create(name.c_str(), false, true, c, h, s, nullptr, reserve);
    return r.kind == DiskOpenResult::Kind::Opened ? r.handle : nullptr;
  }
};

struct RootCase {
  const char* what;
  uint32_t c, h, s;
  uint32_t reserve;
  // Capacity divided by 16384 sectors per root entry, rounded up: 2048 * 16 * 64 = 2097152 gives
  // exactly 128, while 2081 * 16 * 63 = 2097648 spills into entry 129.
  uint32_t rootEntries;
  // The root directory starts at sector 4 and a sector holds 128 entries, so 128 entries end at
  // sector 5 and 129 or 256 entries at sector 6. A reservation does not move this value.
  uint32_t nextFree;     // in the header
  // Without a reservation this is nextFree * 512. With r pairs reserved the file has nextFree + 2r
  // - 1 sectors: one pair gives 5 + 2 - 1 = 6 sectors, or 3072 bytes.
  size_t fileBytes;
};

TEST_F(CowCreateTest, RootFilesFieldByField) {
  const RootCase cases[] = {
      {"1 GiB", 2048, 16, 64, 0, 128, 5, 2560},
      {"1 GiB, one pair reserved", 2048, 16, 64, 1, 128, 5, 3072},
      {"1 GiB, three pairs reserved", 2048, 16, 64, 3, 128, 5, 5 * 512 + 5 * 512},
      {"largest older readers take", 4193025, 1, 1, 0, 256, 6, 3072},
      // 262080 root entries: a directory of 2048 sectors.
      {"largest creatable", COWDISK_MAX_SECTORS, 1, 1, 0, 262080, 2052, 2052 * 512},
      {"one sector", 1, 1, 1, 0, 1, 5, 2560},
      {"16 heads, 63 sectors", 2081, 16, 63, 0, 129, 6, 3072},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = File("d.cow");
    DiskHandle* disk = CreateRoot(name, c.c, c.h, c.s, c.reserve);
    ASSERT_NE(disk, nullptr) << Pending();
    const uint32_t generation = disk->generation;
    EXPECT_EQ(disk->capacity, c.c * c.h * c.s);
    disk->close(disk);

    const std::string bytes = ReadFile(name);
    ASSERT_EQ(bytes.size(), c.fileBytes);
    const COWDiskHeader h = HeaderOf(name);
    EXPECT_EQ(h.magic, COWDISK_MAGIC);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.flags, 1u);
    EXPECT_EQ(h.capacity, c.c * c.h * c.s);
    EXPECT_EQ(h.grainSize, 32u);
    EXPECT_EQ(h.rootDirOffset, 4u);
    EXPECT_EQ(h.rootEntries, c.rootEntries);
    EXPECT_EQ(h.nextFreeSector, c.nextFree);
    EXPECT_EQ(h.u.root.cylinders, c.c);
    EXPECT_EQ(h.u.root.heads, c.h);
    EXPECT_EQ(h.u.root.sectors, c.s);
    EXPECT_EQ(h.parentGeneration, 0u);
    EXPECT_EQ(h.generation, generation);
    // Everything else is zero: the rest of the geometry field, the texts,
    // the padding to sector 4, the root directory and the reservation.
    std::string rest = bytes;
    rest.replace(0, 44, 44, '\0');
    rest.replace(1060, 4, 4, '\0');
    EXPECT_EQ(rest.find_first_not_of('\0'), std::string::npos);
    // It opens and reads as zeros at both ends.
    DiskHandle* again = OpenUnlocked(name, false);
    ASSERT_NE(again, nullptr);
    const uint32_t n = std::min(64u, again->capacity);
    EXPECT_EQ(Read(again, 0, n), std::string(n * kSector, '\0'));
    EXPECT_EQ(Read(again, again->capacity - n, n), std::string(n * kSector, '\0'));
    again->close(again);
    ASSERT_EQ(::unlink(name.c_str()), 0);
  }
}

TEST_F(CowCreateTest, OneSectorAboveTheLargestIsRefusedWithoutAFile) {
  const std::string name = File("big.cow");
  for (auto [c, h, s] : {std::tuple{COWDISK_MAX_SECTORS + 1, 1u, 1u}, std::tuple{65536u, 65536u, 2u},
                         std::tuple{UINT32_MAX, 1u, 1u}}) {
    g_recorder.posts.clear();
    EXPECT_EQ(CreateRoot(name, c, h, s), nullptr);
    const unsigned long long sectors = 1ull * c * h * s;
    ASSERT_EQ(g_recorder.posts.size(), 1u);
    EXPECT_EQ(g_recorder.posts[0].text, "Could not create disk with " + std::to_string(sectors) + " sectors. Too large");
    EXPECT_FALSE(Exists(name));
  }
}

TEST_F(CowCreateTest, FirstWritesLandInTheReservation) {
  const std::string name = File("r.cow");
  DiskHandle* disk = CreateRoot(name, 2048, 16, 64, 20);
  ASSERT_NE(disk, nullptr);
  // Sector 100 lies in the grain that starts at sector 96, so this one-sector write takes a new
  // table and a whole grain.
  ASSERT_EQ(Write(disk, 100, testsupport::PatternSectors(1, 100, 1)), 0);
  disk->close(disk);
  // 5 + 40 - 1 sectors reserved; the table (4) and grain (32) fit in them.
  EXPECT_EQ(ReadFile(name).size(), 44u * kSector);
  // The header keeps its value from creation although the write took 36 sectors, so this field
  // does not tell how much of the file is in use.
  EXPECT_EQ(HeaderOf(name).nextFreeSector, 5u);
  DiskHandle* again = OpenUnlocked(name, false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Read(again, 100, 1), testsupport::PatternSectors(1, 100, 1));
  again->close(again);
}

TEST_F(CowCreateTest, ChildHeaderNamesItsParentAsGivenWithItsGeneration) {
  const std::string parentName = File("p.cow");
  DiskHandle* parent = CreateRoot(parentName, 100, 4, 8);
  ASSERT_NE(parent, nullptr);
  parent->close(parent);
  ASSERT_TRUE(Disk_CreateChild(File("c.cow").c_str(), parentName.c_str(), 0)) << Pending();
  const COWDiskHeader p = HeaderOf(parentName);
  const COWDiskHeader h = HeaderOf(File("c.cow"));
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.capacity, 3200u);
  EXPECT_EQ(h.rootEntries, 1u);
  EXPECT_EQ(h.nextFreeSector, 5u);
  EXPECT_EQ(h.parentGeneration, p.generation);
  // A child draws a generation of its own; the parent's is recorded separately, as the value later
  // opens compare against.
  EXPECT_NE(h.generation, p.generation);
  EXPECT_EQ(std::string(h.u.parentFileName), parentName);
  // Built with the full size of the field, so that the terminator and all bytes after the name are
  // included and can be checked for zero.
  const std::string field(h.u.parentFileName, sizeof h.u.parentFileName);
  EXPECT_EQ(field.find_first_not_of('\0', parentName.size()), std::string::npos);
  EXPECT_EQ(ReadFile(File("c.cow")).size(), 2560u);
  DiskInfo* info = Disk_GetInfo(File("c.cow").c_str());
  ASSERT_NE(info, nullptr);
  // The child was given no geometry, so the 100 cylinders reported here are those its parent was
  // created with.
  EXPECT_EQ(info->cylinders, 100u);
  EXPECT_EQ(std::string(info->u.cow.parentName), parentName);
  EXPECT_EQ(info->u.cow.allocatedSectors, 0u);
  Disk_FreeInfo(info);
}

TEST_F(CowCreateTest, ParentNamesUpTo1023CharactersFit) {
  for (size_t length : {1023u, 1024u, 2000u}) {
    SCOPED_TRACE(length);
    // A fresh parent for each length starts with closes at 0. No file of that name is needed,
    // because the open handle is passed in directly.
    cowtest::RecordingDisk parent(std::string(length, 'p'), 64, 9, 1);
    const std::string name = File("long.cow");
    DiskOpenResult r = COWDisk_Create(name.c_str(), false, false, 0, 0, 0, parent.handle(), 0);
    if (length <= 1023) {
      ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Pending();
      // Closing the child closes its parent too. The close slot of RecordingDisk only counts, so
      // the handle stays valid until the destructor frees it.
      r.handle->close(r.handle);  // counts a close of the parent
      EXPECT_EQ(std::string(HeaderOf(name).u.parentFileName), std::string(length, 'p'));
      ASSERT_EQ(::unlink(name.c_str()), 0);
    } else {
      EXPECT_EQ(r.kind, DiskOpenResult::Kind::Failed);
      EXPECT_EQ(Pending(), "Cannot create " + name + ": the name of its parent disk is " + std::to_string(length) +
                               " characters long; a child disk can record at most 1023.\n");
      EXPECT_FALSE(Exists(name));
      // After a failed create the parent is still open and remains the caller's to close.
      EXPECT_EQ(parent.closes, 0);
    }
    Msg_Reset();
  }
}

TEST_F(CowCreateTest, ExistingFileIsOverwrittenOnlyAfterYes) {
  const std::string name = File("x.cow");
  testsupport::WriteFile(name, "precious");
  // Answer 1 declines and 0, used further down, agrees to the overwrite.
  g_recorder.questionAnswers = {1};
  // Cleared so that the EEXIST below can only come from this create; declining posts no message,
  // which leaves errno as the way to recognise it.
  errno = 0;
  EXPECT_EQ(CreateRoot(name, 10, 1, 1), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Pending(), "");
  EXPECT_EQ(g_recorder.QuestionTexts(), std::vector<std::string>{name + " exists, overwrite it?"});
  EXPECT_EQ(ReadFile(name), "precious");

  g_recorder.questionAnswers = {0};
  DiskHandle* disk = CreateRoot(name, 10, 1, 1);
  ASSERT_NE(disk, nullptr);
  disk->close(disk);
  // The 8 old bytes are gone and the file has the plain size of a small root disk, 5 sectors.
  EXPECT_EQ(ReadFile(name).size(), 2560u);
}

// Makes any path look as if it were on NFS by replacing the type in the real answer. It calls the
// default statfs, because the slot in g_sys holds this very function during the test and calling
// that would recurse.
int StatfsNfs(const char* path, struct statfs* st) {
  int rc = Syscall_Defaults().statfs(path, st);
  st->f_type = 0x6969;
  return rc;
}

TEST_F(CowCreateTest, CancelledRemoteHintRemovesTheNewFile) {
  testsupport::SyscallOverride nfs(g_sys.statfs, StatfsNfs);
  g_recorder.hintAnswers = {{1, true}};
  const std::string name = File("nfs.cow");
  EXPECT_EQ(CreateRoot(name, 10, 1, 1), nullptr);
  ASSERT_EQ(g_recorder.hints.size(), 1u);
  // Only a fragment is matched, so the rest of the hint can be reworded without breaking the test.
  EXPECT_NE(g_recorder.hints[0].text.find("remote file system"), std::string::npos);
  EXPECT_EQ(Pending(), "Disk open canceled by user request.\n");
  EXPECT_FALSE(Exists(name));
}

int FailFallocate(int, off_t, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(CowCreateTest, FailuresAfterTheFileExistsRemoveIt) {
  const std::string name = File("f.cow");
  // The header write (the first pwrite through the table after the one
  // zero byte that extends the file).
  cowwrite::g_writes = {.calls = 0, .at = 2, .fault = cowwrite::Fault::kError};
  EXPECT_EQ(CreateRoot(name, 10, 1, 1), nullptr);
  EXPECT_EQ(Pending(), "Failed to initialize " + name + ": No space left on device\n");
  EXPECT_FALSE(Exists(name));
  Msg_Reset();
  // With `at` back to 0 no write is disturbed, so the second half reaches the reservation and
  // fails there.
  cowwrite::g_writes = {};
  testsupport::SyscallOverride noRoom(g_sys.fallocate, FailFallocate);
  // Asks for 4 reserved pairs to bring the failing fallocate into play; both halves report ENOSPC,
  // and only the message tells the two steps apart.
  EXPECT_EQ(CreateRoot(name, 10, 1, 1, 4), nullptr);
  EXPECT_EQ(Pending(), "Failed to reserve blocks on " + name + ": No space left on device\n");
  EXPECT_FALSE(Exists(name));
}

TEST_F(CowCreateTest, SecondDiskKindIsRefusedWithAMessage) {
  DiskCreateParams params{DISK_TYPE_KIND2, 0};
  const std::string name = File("k2");
  EXPECT_FALSE(Disk_Create(name.c_str(), 10, 1, 1, &params));
  const std::string why = "Cannot create " + name + ": disks of type 2 cannot be created; only COW disks (type 3) can.\n";
  EXPECT_EQ(Pending(), why);
  Msg_Reset();
  // The first name is the target. The source does not exist, yet the message is about the disk
  // type, so the type is refused before the source is opened.
  EXPECT_FALSE(Disk_Copy(name.c_str(), File("nothing").c_str(), &params));
  EXPECT_EQ(Pending(), why);
  EXPECT_FALSE(Exists(name));
}

TEST_F(CowCreateTest, ChildOfAMissingParentCreatesNothing) {
  const std::string missing = File("missing.cow");
  EXPECT_FALSE(Disk_CreateChild(File("c.cow").c_str(), missing.c_str(), 0));
  // The parent is opened on its own before the child is made, so there is no second line about a
  // failure to open the parent of a child.
  EXPECT_EQ(Pending(), "Failed to open disk " + missing + ": No such file or directory\n");
  EXPECT_FALSE(Exists(File("c.cow")));
}

TEST_F(CowCreateTest, DeleteOfAChildLeavesItsParent) {
  DiskCreateParams params{DISK_TYPE_COW, 0};
  const std::string parent = File("p.cow"), child = File("c.cow");
  ASSERT_TRUE(Disk_Create(parent.c_str(), 10, 4, 8, &params));
  ASSERT_TRUE(Disk_CreateChild(child.c_str(), parent.c_str(), 0));
  // Read after the child was created, so the comparison covers the deletion alone.
  const std::string parentBytes = ReadFile(parent);
  EXPECT_TRUE(Disk_Delete(child.c_str())) << Pending();
  EXPECT_FALSE(Exists(child));
  EXPECT_EQ(ReadFile(parent), parentBytes);
  // Deleting opens the disk first, so a second delete fails with the open error.
  EXPECT_FALSE(Disk_Delete(child.c_str()));
  EXPECT_EQ(Pending(), "Failed to open disk " + child + ": No such file or directory\n");
}

}  // namespace
