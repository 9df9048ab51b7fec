// Opening COW disks: header checks against the file, parent chains, close,
// getInfo and the header probe.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_state.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/test_support.h"

namespace {

using cowtest::CowTest;
using cowtest::g_io;
using testsupport::g_recorder;
using testsupport::CowBuilder;
using testsupport::CowImage;
using testsupport::TempDir;

// Opens COW files that are sound, damaged or wrongly chained, and checks the handle or the exact
// messages that come back. The refusal tests share one pattern: write a file, try to open it,
// compare the pending text, and then call Msg_Reset so that the next case sees only its own
// messages. Descriptor counts taken before and after show that failed opens and closed chains
// leave no file open. The count includes the directory stream's own descriptor and the two dot
// entries, so only a comparison of two counts means anything.
int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// 4 * 16 * 32 = 2048 sectors, G = 32: one root entry, one stored grain.
// The file is 4 header + 1 directory + 4 table + 32 grain = 41 sectors.
CowBuilder SmallRoot() {
  // Only sector 0 is given, but the file holds its whole grain of 32 sectors. Children of this
  // disk must record generation 77 to be accepted.
  return CowBuilder::Root(4, 16, 32).SetGeneration(77).Store(0, std::string(512, 'r'));
}

class CowOpenTest : public CowTest {
 protected:
  TempDir dir_;
  std::string File(const std::string& n) const { return dir_.File(n); }
};

// One header change and the exact message it must cause. The text is a plain pattern because the
// file name is known only when the test runs.
struct Refusal {
  const char* what;
  std::function<void(COWDiskHeader&)> damage;
  const char* expected;  // %s stands for the file name
};

// Replaces each %s, as some messages could name the file more than once. The search starts from
// the front after each replacement, so the name itself must not contain %s.
std::string WithName(const char* format, const std::string& name) {
  std::string out = format;
  for (size_t at; (at = out.find("%s")) != std::string::npos;) out.replace(at, 2, name);
  return out;
}

// Only the header changes; the file stays at 41 sectors, or 20992 bytes. A next free sector of 100
// therefore claims 100 * 512 = 51200 bytes and is refused.
TEST_F(CowOpenTest, RootHeaderRefusals) {
  const Refusal cases[] = {
      {"version", [](COWDiskHeader& h) { h.version = 2; },
       "Failed to open cowdisk %s: Unsupported version (2).\n"},
      {"file shorter than header says", [](COWDiskHeader& h) { h.nextFreeSector = 100; },
       "Size in header does not match file size (51200 != 20992)\n"},
      {"grain size 0", [](COWDiskHeader& h) { h.grainSize = 0; },
       "Failed to open cowdisk %s: Grain size 0 is not a power of two from 1 to 2048 sectors.\n"},
      {"grain size not a power of two", [](COWDiskHeader& h) { h.grainSize = 24; },
       "Failed to open cowdisk %s: Grain size 24 is not a power of two from 1 to 2048 sectors.\n"},
      {"grain size too large", [](COWDiskHeader& h) { h.grainSize = 4096; },
       "Failed to open cowdisk %s: Grain size 4096 is not a power of two from 1 to 2048 sectors.\n"},
      {"root entries", [](COWDiskHeader& h) { h.rootEntries = 2; },
       "Number root entries mismatch (1 != 2)\n"},
      // 16384 + 0xFFFFFFFF - 1 wraps in 32 bits and would give 0 entries.
      {"root entries of the largest capacity",
       [](COWDiskHeader& h) {
         h.capacity = 0xFFFFFFFF;
         // This is the right count for the capacity: 4294967295 / 16384 rounded up. The count
         // check passes, and the directory's length has to stop the open: 262144 entries of 4
         // bytes fill 2048 sectors, far more than the file has.
         h.rootEntries = 262144;
       },
       "Failed to open cowdisk %s: The root directory (2048 sectors at sector 4) does not lie between the "
       "header and the end of the file (41 sectors).\n"},
      {"root directory over the header", [](COWDiskHeader& h) { h.rootDirOffset = 3; },
       "Failed to open cowdisk %s: The root directory (1 sectors at sector 3) does not lie between the "
       "header "
       "and the end of the file (41 sectors).\n"},
      {"root directory past the end", [](COWDiskHeader& h) { h.rootDirOffset = 41; },
       "Failed to open cowdisk %s: The root directory (1 sectors at sector 41) does not lie between the "
       "header "
       "and the end of the file (41 sectors).\n"},
      {"root directory offset that wraps", [](COWDiskHeader& h) { h.rootDirOffset = 0xFFFFFFFF; },
       "Failed to open cowdisk %s: The root directory (1 sectors at sector 4294967295) does not lie between "
       "the "
       "header and the end of the file (41 sectors).\n"},
      {"geometry", [](COWDiskHeader& h) { h.u.root.cylinders = 5; },
       "Number sectors does not match geometry (2048 != 5/16/32)\n"},
      // 65536 * 65536 * 1 is 0 in 32 bits.
      {"geometry product that wraps",
       [](COWDiskHeader& h) {
         h.capacity = 0;
         // A capacity of 0 needs 0 entries, so the entry count agrees and the geometry check is
         // the one that must refuse. In 64 bits the product is 4294967296, which differs from 0.
         h.rootEntries = 0;
         h.u.root = {65536, 65536, 1};
       },
       "Number sectors does not match geometry (0 != 65536/65536/1)\n"},
  };
  std::string name = File("d.cow");
  int fds = OpenFdCount();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    CowImage image = SmallRoot().Build();
    COWDiskHeader h = image.Header();
    c.damage(h);
    image.SetHeader(h);
    image.WriteTo(name);
    EXPECT_EQ(Disk_Open(name.c_str(), false, false), nullptr);
    EXPECT_EQ(Pending(), WithName(c.expected, name));
    EXPECT_EQ(OpenFdCount(), fds);
    Msg_Reset();
  }
}

// An empty root is 4 header sectors and 1 directory sector, 2560 bytes. One extra byte is accepted
// silently; two are accepted too, but with a posted warning.
TEST_F(CowOpenTest, FileLengthOneByteOverWholeSectorsIsAccepted) {
  std::string name = File("d.cow");
  std::string bytes = CowBuilder::Root(4, 16, 32).Build().bytes;
  ASSERT_EQ(bytes.size(), 2560u);
  for (int extra : {1, 2}) {
    testsupport::WriteFile(name, bytes + std::string(extra, '\0'));
    // The recorder keeps posts across opens, so the first round's must go before the second is
    // judged.
    g_recorder.posts.clear();
    DiskHandle* disk = MustOpen(name);
    ASSERT_NE(disk, nullptr);
    // The trailing bytes do not count as a sector: the next free one stays 5.
    EXPECT_EQ(COWDiskGetState(disk)->nextFreeSector, 5u);
    disk->close(disk);
    if (extra == 1) {
      EXPECT_TRUE(g_recorder.posts.empty());
    } else {
      // The front end gets the text without its last newline.
      EXPECT_EQ(g_recorder.PostTexts(), std::vector<std::string>{"Bad file size (2562) in " + name + "."});
    }
  }
}

// Each fault replaces one entry of the system call table. A failure after the file was opened must
// still close it, which the descriptor count shows.
TEST_F(CowOpenTest, SystemCallFailuresAtOpen) {
  std::string name = File("d.cow");
  SmallRoot().WriteTo(name);
  struct Fault {
    const char* what;
    // A plain function pointer, so the injected lambdas cannot capture; the one that counts reads
    // keeps its count in g_io.
    void (*inject)();
    std::string expected;
  };
  const Fault faults[] = {
      {"open", [] { g_sys.open = [](const char*, int, mode_t) { return errno = EACCES, -1; }; },
       "Failed to open cowdisk " + name + ": Permission denied\n"},
      {"fstat", [] { g_sys.fstat = [](int, struct stat*) { return errno = EIO, -1; }; },
       "Failed to stat " + name + ": Input/output error\n"},
      // The header is the first pread, the root directory the second.
      {"root directory read",
       [] {
         g_sys.pread = [](int fd, void* buf, size_t count, off_t offset) -> ssize_t {
           if (++g_io.preads == 2) return errno = EIO, -1;
           return ::pread(fd, buf, count, offset);
         };
       },
       "Failed to read disk " + name + ": Input/output error\n"},
  };
  int fds = OpenFdCount();
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    g_io.preads = 0;
    // The whole table is saved and put back after each case. The checks in between are EXPECTs,
    // which do not leave the loop, so a failed one cannot carry a fault into the next case.
    const SyscallTable saved = g_sys;
    f.inject();
    EXPECT_EQ(COWDisk_Open(name.c_str(), false).kind, DiskOpenResult::Kind::Failed);
    EXPECT_EQ(Pending(), f.expected);
    EXPECT_EQ(OpenFdCount(), fds);
    g_sys = saved;
    Msg_Reset();
  }
}

TEST_F(CowOpenTest, NotACowFileIsNotThisType) {
  std::string name = File("d.cow");
  std::string bytes = SmallRoot().Build().bytes;
  // One variant is too short and the other has its first four bytes reordered. Both must give
  // NotThisType rather than Failed, which the system call faults above give.
  for (std::string variant : {bytes.substr(0, 1635), "DWOC" + bytes.substr(4)}) {
    testsupport::WriteFile(name, variant);
    EXPECT_EQ(COWDisk_Open(name.c_str(), false).kind, DiskOpenResult::Kind::NotThisType);
    EXPECT_EQ(Pending(), "Failed to open cowdisk " + name + ": Bad magic number.\n");
    Msg_Reset();
  }
}

TEST_F(CowOpenTest, IsCOWFileProbesMagicAndVersion) {
  std::string name = File("d.cow");
  COWDiskHeader h;
  CowImage image = SmallRoot().Build();
  image.WriteTo(name);
  EXPECT_TRUE(COWDisk_IsCOWFile(name.c_str(), &h));
  EXPECT_EQ(h.capacity, 2048u);
  testsupport::WriteFile(name, image.bytes.substr(0, 1635));
  EXPECT_FALSE(COWDisk_IsCOWFile(name.c_str(), &h));
  // Taken from the good header, so the version is the only reason for the refusal.
  COWDiskHeader v2 = image.Header();
  v2.version = 2;
  image.SetHeader(v2);
  image.WriteTo(name);
  EXPECT_FALSE(COWDisk_IsCOWFile(name.c_str(), &h));
  EXPECT_FALSE(COWDisk_IsCOWFile(File("missing").c_str(), &h));
}

TEST_F(CowOpenTest, ChildRefusals) {
  std::string parent = File("p.cow"), child = File("c.cow"), link = File("link.cow");
  SmallRoot().WriteTo(parent);
  // A symbolic link may be made before its target exists. It gives the child file a second name
  // for the last case, where comparing names alone would not reveal the loop.
  ASSERT_EQ(symlink(child.c_str(), link.c_str()), 0);
  // The defaults match the real parent (2048 sectors, generation 77), so each case changes just
  // the value it is about.
  auto childOf = [&](const std::string& p, uint32_t capacity = 2048, uint32_t gen = 77) {
    return CowBuilder::Child(p, capacity, gen);
  };
  struct ChildCase {
    const char* what;
    std::function<void()> make;
    std::string expected;
  };
  // Messages come innermost first: the refusal of the file that failed, then a line from the child
  // that wanted it as parent. Where the child itself is at fault, there is no second line.
  const ChildCase cases[] = {
      {"missing parent", [&] { childOf(File("gone.cow")).WriteTo(child); },
       "Failed to open disk " + File("gone.cow") +
           ": No such file or directory\nFailure opening parent disk " + File("gone.cow") + " of " + child +
           "\n"},
      {"parent written since", [&] { childOf(parent, 2048, 78).WriteTo(child); },
       "Disk version mismatch between '" + parent + "' and '" + child + "' \n"},
      {"capacity differs", [&] { childOf(parent, 4096).WriteTo(child); },
       "Failed to open cowdisk " + child + ": Its capacity (4096 sectors) differs from that of its parent " +
           parent + " (2048 sectors).\n"},
      {"unterminated parent name",
       [&] {
         CowImage image = childOf(parent).Build();
         COWDiskHeader h = image.Header();
         // Fills the whole field, leaving no zero byte to end the name.
         std::memset(h.u.parentFileName, 'a', sizeof h.u.parentFileName);
         image.SetHeader(h);
         image.WriteTo(child);
       },
       "Failed to open cowdisk " + child + ": The parent file name is not ended within its 1024 bytes.\n"},
      {"names itself", [&] { childOf(child).WriteTo(child); },
       "Failed to open cowdisk " + child +
           ": Its parent chain leads back to itself.\nFailure opening parent disk " + child + " of " + child +
           "\n"},
      {"names itself under another name", [&] { childOf(link).WriteTo(child); },
       "Failed to open cowdisk " + link +
           ": Its parent chain leads back to itself.\nFailure opening parent disk " + link + " of " + child +
           "\n"},
  };
  int fds = OpenFdCount();
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(Disk_Open(child.c_str(), false, false), nullptr);
    EXPECT_EQ(Pending(), c.expected);
    EXPECT_EQ(OpenFdCount(), fds);
    Msg_Reset();
  }
}

// Opening a leads to b and then to a again, where the loop is noticed. The two further lines come
// as the failure passes back through b and the first a.
TEST_F(CowOpenTest, LoopThroughAnAncestorIsRefused) {
  std::string a = File("a.cow"), b = File("b.cow");
  CowBuilder::Child(b, 2048, 1).WriteTo(a);
  CowBuilder::Child(a, 2048, 1).WriteTo(b);
  EXPECT_EQ(Disk_Open(a.c_str(), false, false), nullptr);
  EXPECT_EQ(Pending(), "Failed to open cowdisk " + a + ": Its parent chain leads back to itself.\n" +
                           "Failure opening parent disk " + a + " of " + b + "\n" +
                           "Failure opening parent disk " + b + " of " + a + "\n");
}

// The limit counts files, not parents: 32 files open and 33 do not.
TEST_F(CowOpenTest, ChainDepthIsBounded) {
  // f0 is the root; f<i> is a child of f<i-1>.
  auto make = [&](int files) {
    SmallRoot().WriteTo(File("f0"));
    for (int i = 1; i < files; ++i)
      CowBuilder::Child(File("f" + std::to_string(i - 1)), 2048, 77)
          .SetGeneration(77)
          .WriteTo(File("f" + std::to_string(i)));
    return File("f" + std::to_string(files - 1));
  };
  int fds = OpenFdCount();
  DiskHandle* disk = MustOpen(make(32));
  ASSERT_NE(disk, nullptr);
  // Only f0 stores anything, so this read has to pass through all 31 children to reach it.
  EXPECT_EQ(Read(disk, 0, 1), std::string(512, 'r'));
  disk->close(disk);
  EXPECT_EQ(OpenFdCount(), fds);

  // The top is now f32, so f1 is the 32nd file and its parent f0 would be the 33rd. That is why
  // the first message names f1; the last comes from the top, whose parent is f31.
  std::string top = make(33);
  EXPECT_EQ(Disk_Open(top.c_str(), false, false), nullptr);
  std::string pending = Pending();
  std::string first =
      "Failed to open cowdisk " + File("f1") + ": Its parent chain is longer than 32 files.\n";
  EXPECT_EQ(pending.substr(0, first.size()), first);
  std::string last = "Failure opening parent disk " + File("f31") + " of " + top + "\n";
  EXPECT_EQ(pending.substr(pending.size() - last.size()), last);
  EXPECT_EQ(OpenFdCount(), fds);
}

// A parent handed to COWDiskOpen changes owner only on success. After a failure the caller still
// has to close it; after success the child's close does so, exactly once.
TEST_F(CowOpenTest, HandedInParentStaysTheCallersOnFailureAndIsClosedWithTheChild) {
  std::string child = File("c.cow");
  CowBuilder::Child("the-parent", 2048, 9).WriteTo(child);

  cowtest::RecordingDisk other("another-parent", 2048, 9, 1);
  EXPECT_EQ(COWDiskOpen(child.c_str(), false, other.handle()).kind, DiskOpenResult::Kind::Failed);
  EXPECT_EQ(Pending(), "Child opened from different parent\n");
  EXPECT_EQ(other.closes, 0);
  Msg_Reset();

  // The name fits this time, but the generation is 10 where the child recorded 9.
  cowtest::RecordingDisk stale("the-parent", 2048, 10, 1);
  EXPECT_EQ(COWDiskOpen(child.c_str(), false, stale.handle()).kind, DiskOpenResult::Kind::Failed);
  EXPECT_EQ(stale.closes, 0);
  Msg_Reset();

  cowtest::RecordingDisk parent("the-parent", 2048, 9, 1);
  DiskOpenResult r = COWDiskOpen(child.c_str(), false, parent.handle());
  ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Pending();
  EXPECT_EQ(r.handle->parent, parent.handle());
  // The child was built with a capacity but no geometry, so these numbers come from the parent.
  EXPECT_EQ(r.handle->cylinders, 1u);
  EXPECT_EQ(r.handle->sectors, 2048u);
  r.handle->close(r.handle);
  EXPECT_EQ(parent.closes, 1);
}

// Write access applies to the top file alone; the files below get no write function even when the
// top is opened writable.
TEST_F(CowOpenTest, ChainOpensLowerFilesReadOnlyAndWritableOpenChangesNothing) {
  std::string root = File("root.cow"), mid = File("mid.cow"), top = File("top.cow");
  SmallRoot().WriteTo(root);
  CowBuilder::Child(root, 2048, 77).SetGeneration(5).WriteTo(mid);
  CowBuilder::Child(mid, 2048, 5).SetGeneration(6).Store(40, "x").WriteTo(top);
  std::string before = testsupport::ReadFile(top);
  int fds = OpenFdCount();

  DiskHandle* disk = MustOpen(top, true);
  ASSERT_NE(disk, nullptr);
  EXPECT_NE(disk->write, nullptr);
  ASSERT_NE(disk->parent, nullptr);
  ASSERT_NE(disk->parent->parent, nullptr);
  EXPECT_EQ(disk->parent->name, mid);
  EXPECT_EQ(disk->parent->write, nullptr);
  EXPECT_EQ(disk->parent->parent->write, nullptr);
  EXPECT_EQ(disk->parent->parent->parent, nullptr);
  EXPECT_EQ(disk->generation, 6u);
  // Compares the three geometry fields at once, 592 on both sides; they are those of the root, two
  // files down.
  EXPECT_EQ(disk->cylinders * 100 + disk->heads * 10 + disk->sectors, 4u * 100 + 16 * 10 + 32);
  // A writable open only notes that the generation has to change. The file must be byte for byte
  // the same after a close without writes, as compared below.
  EXPECT_TRUE(COWDiskGetState(disk)->generationUpdatePending);
  disk->close(disk);
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(testsupport::ReadFile(top), before);

  disk = MustOpen(top, false);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->write, nullptr);
  EXPECT_FALSE(COWDiskGetState(disk)->generationUpdatePending);
  EXPECT_NE(disk->read, nullptr);
  // Commit and remove are offered on a read-only open too; only write depends on the mode.
  EXPECT_NE(disk->commit, nullptr);
  EXPECT_NE(disk->remove, nullptr);
  EXPECT_EQ(disk->validRange, nullptr);
  disk->close(disk);
}

// The zeroed block makes fields that getInfo leaves alone read as null or 0. The caller owns the
// result and releases it with Disk_FreeInfo.
DiskInfo* InfoOf(DiskHandle* disk) {
  DiskInfo* info = static_cast<DiskInfo*>(calloc(1, sizeof(DiskInfo)));
  disk->getInfo(disk, info);
  return info;
}

TEST_F(CowOpenTest, GetInfoOfRootAndChild) {
  std::string root = File("root.cow"), child = File("child.cow");
  CowBuilder::Root(2080, 16, 63).SetGeneration(3).SetTexts("a name", "a description").WriteTo(root);
  // Sectors 0 and 100000 lie in different root entries' ranges, 0 and 6 (100000 / 16384), so each
  // needs a grain table of its own.
  CowBuilder::Child(root, 2080 * 16 * 63, 3).Store(0, "x").Store(100000, "y").WriteTo(child);

  DiskHandle* disk = MustOpen(root);
  ASSERT_NE(disk, nullptr);
  DiskInfo* info = InfoOf(disk);
  EXPECT_EQ(std::string(info->name), root);
  EXPECT_EQ(info->capacity, 2096640u);
  EXPECT_EQ(info->cylinders, 2080u);
  EXPECT_EQ(info->heads, 16u);
  EXPECT_EQ(info->sectors, 63u);
  EXPECT_EQ(info->generation, 3u);
  EXPECT_TRUE(info->isRoot);
  EXPECT_EQ(info->type, DISK_TYPE_COW);
  EXPECT_EQ(info->u.cow.parentName, nullptr);
  // Nothing is stored in this root, so 0 shows that the header and the root directory are not
  // counted.
  EXPECT_EQ(info->u.cow.allocatedSectors, 0u);
  EXPECT_EQ(std::string(info->u.cow.diskName), "a name");
  EXPECT_EQ(std::string(info->u.cow.description), "a description");
  Disk_FreeInfo(info);
  disk->close(disk);

  disk = MustOpen(child);
  ASSERT_NE(disk, nullptr);
  info = InfoOf(disk);
  EXPECT_FALSE(info->isRoot);
  EXPECT_EQ(std::string(info->u.cow.parentName), root);
  EXPECT_EQ(info->heads, 16u);
  // Two grains in two ranges: two tables and two grains.
  EXPECT_EQ(info->u.cow.allocatedSectors, 2u * (4 + 32));
  EXPECT_EQ(info->u.cow.usedSectors, info->u.cow.allocatedSectors);
  EXPECT_EQ(std::string(info->u.cow.diskName), "");
  Disk_FreeInfo(info);
  // Freeing a null info must be harmless.
  Disk_FreeInfo(nullptr);
  disk->close(disk);
}

// Both fields are filled to the last byte with no end mark. The copies must stop one byte short,
// 59 of 60 and 511 of 512, instead of running into what follows.
TEST_F(CowOpenTest, HeaderTextsAreCutAtTheirLastByte) {
  std::string name = File("d.cow");
  CowImage image = SmallRoot().Build();
  COWDiskHeader h = image.Header();
  std::memset(h.diskName, 'n', sizeof h.diskName);
  std::memset(h.description, 'd', sizeof h.description);
  image.SetHeader(h);
  image.WriteTo(name);
  DiskHandle* disk = MustOpen(name);
  ASSERT_NE(disk, nullptr);
  DiskInfo* info = InfoOf(disk);
  EXPECT_EQ(std::string(info->u.cow.diskName), std::string(59, 'n'));
  EXPECT_EQ(std::string(info->u.cow.description), std::string(511, 'd'));
  Disk_FreeInfo(info);
  disk->close(disk);
}

// No close follows remove, whether it succeeds or fails.
TEST_F(CowOpenTest, RemoveDeletesOnlyTheChildsFile) {
  std::string root = File("root.cow"), child = File("child.cow");
  SmallRoot().WriteTo(root);
  CowBuilder::Child(root, 2048, 77).WriteTo(child);
  DiskHandle* disk = MustOpen(child);
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(disk->remove(disk));
  EXPECT_NE(access(child.c_str(), F_OK), 0);
  EXPECT_EQ(access(root.c_str(), F_OK), 0);

  disk = MustOpen(root);
  ASSERT_NE(disk, nullptr);
  // The open descriptor outlives the unlinked name, so the disk is still usable here and it is the
  // deletion by name that fails.
  ASSERT_EQ(unlink(root.c_str()), 0);
  EXPECT_FALSE(disk->remove(disk));
  EXPECT_EQ(Pending(), "Failed to remove " + root + " for the file system.\n");
}

}  // namespace
