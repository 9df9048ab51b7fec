// The partition table walk, its refusals and its printout, over a small
// in-memory disk image.
#include "mapper/partition.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "msg/msg.h"
#include "tests/support/mbr.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace {

// A sparse disk image: sectors not set read as zeros. Reads of `badSector`
// fail with a pending reason, as a damaged COW file does.
struct ImageDisk {
  DiskHandle handle{};
  // Read copies 512 bytes out of whatever is stored here, so each string must hold a full sector;
  // a shorter one would be read past its end.
  std::map<uint32_t, std::string> sectors;
  // The default stands for no bad sector, as the reads these tests cause stay far below that
  // number.
  uint32_t badSector = UINT32_MAX;
  // Sector numbers in the order they were asked for, the failing one included, so a test can also
  // prove that nothing was read.
  std::vector<uint32_t> reads;

  // handle.state points back at this object, so a copy's handle would go on serving the sectors of
  // the object it was copied from.
  ImageDisk(const ImageDisk&) = delete;
  ImageDisk& operator=(const ImageDisk&) = delete;
  explicit ImageDisk(uint32_t capacity) {
    handle.capacity = capacity;
    handle.read = Read;
    handle.state = this;
  }

  // Serves a run of sectors one at a time, returning 0 on success and -1 at the first bad one;
  // sectors before it are already in buf by then. Capacity is not checked here, so keeping reads
  // inside the disk is left to the code under test.
  static int Read(DiskHandle* h, uint32_t first, uint32_t count, void* buf) {
    auto* self = static_cast<ImageDisk*>(h->state);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t s = first + i;
      self->reads.push_back(s);
      if (s == self->badSector) {
        // The text is left pending rather than printed. The "unreadable chain sector" case expects
        // it on standard error ahead of the walk's own message.
        Msg_Append("msg.test.damaged", "Sector %u is damaged.\n", s);
        return -1;
      }
      auto it = self->sectors.find(s);
      uint8_t* out = static_cast<uint8_t*>(buf) + i * 512;
      if (it == self->sectors.end()) std::memset(out, 0, 512);
      else std::memcpy(out, it->second.data(), 512);
    }
    return 0;
  }

  // Writes one partition record into the description sector at `sector`.
  void SetRecord(uint32_t sector, int slot, uint8_t type, uint32_t start, uint32_t size) {
    testsupport::PutMbrRecord(Sector(sector), slot, {type, start, size, 0x80});
  }

  // The description sector at `sector`, made empty (with its signature) at
  // first use.
  std::string& Sector(uint32_t sector) {
    // operator[] inserts an empty string for a new sector, and that emptiness marks it as not yet
    // made. SetRecord comes through here too, so a sector given a record also gets its signature,
    // while one never touched reads as zeros and fails the signature check.
    auto& s = sectors[sector];
    if (s.empty()) s = testsupport::DescriptionSector();
    return s;
  }
};

struct Row {
  int number;
  uint8_t type;
  uint32_t start;
  uint32_t size;
  bool operator==(const Row&) const = default;
};

// Copies the tool's own table as the last Partition_ReadTable left it. Rows keep the order in
// which the walk recorded them, which need not be the order of their numbers.
std::vector<Row> Table() {
  std::vector<Row> rows;
  for (int i = 0; i < Partition_Count(); ++i) {
    const PartitionEntry& e = Partition_Entries()[i];
    rows.push_back({e.number, e.rec.type, e.rec.start, e.rec.size});
  }
  return rows;
}

// Captures what a call writes to standard error.
template <typename F>
std::string StderrOf(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// MBR: Linux, extended holding two logicals, swap.
void MakeStandard(ImageDisk& d) {
  d.SetRecord(0, 0, 0x83, 63, 1000);
  d.SetRecord(0, 1, 0x05, 2000, 50000);
  d.SetRecord(0, 2, 0x82, 60000, 4000);
  d.SetRecord(2000, 0, 0x83, 63, 900);    // logical 5 at 2063
  d.SetRecord(2000, 1, 0x05, 1000, 900);  // link: next EBR at 3000
  d.SetRecord(3000, 0, 0x07, 63, 700);    // logical 6 at 2000 + 1063
}

// A primary partition takes its number from its slot, not from its place in the table: swap sits
// in slot 2, so it stays number 3 although both logicals are recorded before it. Number 4 is not
// found because slot 3 is empty.
TEST(PartitionWalk, ChainIsWalkedWhereItsLinkIsMet) {
  ImageDisk d(1u << 20);
  MakeStandard(d);
  ASSERT_TRUE(Partition_ReadTable(&d.handle));
  std::vector<Row> want = {
      {1, 0x83, 63, 1000}, {2, 0x05, 2000, 50000}, {5, 0x83, 2063, 900}, {6, 0x07, 3063, 700}, {3, 0x82, 60000, 4000},
  };
  EXPECT_EQ(Table(), want);
  ASSERT_NE(Partition_Find(6), nullptr);
  EXPECT_EQ(Partition_Find(6)->start, 3063u);
  EXPECT_EQ(Partition_Find(4), nullptr);
  EXPECT_EQ(Partition_Find(0), nullptr);

  // A second walk starts from an empty table.
  ASSERT_TRUE(Partition_ReadTable(&d.handle));
  // Entries kept from the first walk would make this 10.
  EXPECT_EQ(Table().size(), 5u);
}

// Logical numbers follow the position of the description sector in the chain, not the order of
// recording. Sector 100 is first and gives number 5, sector 100 + 500 = 600 is second and gives 6.
// The link in slot 0 is followed before slot 1 is looked at, so 6 is recorded ahead of 5.
TEST(PartitionWalk, LinkBeforeDataRecordsLaterPartitionsFirst) {
  ImageDisk d(1u << 20);
  d.SetRecord(0, 0, 0x0F, 100, 10000);
  d.SetRecord(100, 0, 0x85, 500, 100);  // link first
  d.SetRecord(100, 1, 0x83, 1, 50);
  d.SetRecord(600, 1, 0x83, 1, 60);
  ASSERT_TRUE(Partition_ReadTable(&d.handle));
  std::vector<Row> want = {{1, 0x0F, 100, 10000}, {6, 0x83, 601, 60}, {5, 0x83, 101, 50}};
  EXPECT_EQ(Table(), want);
}

TEST(PartitionWalk, Printout) {
  ImageDisk d(1u << 20);
  MakeStandard(d);
  // Fills the fourth slot with a type that has no name, to show the "Unknown" text and a one-digit
  // id padded with a space.
  d.SetRecord(0, 3, 0x0D, 70000, 10);
  ASSERT_TRUE(Partition_ReadTable(&d.handle));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Partition_Print(fds[1]);
  // The writing end must be closed before the read, or ReadAll would never see the end of the
  // file. Printing first and reading later works in one thread because this short text fits in the
  // pipe's buffer.
  close(fds[1]);
  std::string out = testsupport::ReadAll(fds[0]);
  close(fds[0]);
  EXPECT_EQ(out,
            "Nr      Start       Size Id Sytem                   \n"
            "-- ---------- ---------- -- ------------------------\n"
            " 1         63       1000 83 Linux\n"
            " 2       2000      50000  5 Extended\n"
            " 5       2063        900 83 Linux\n"
            " 6       3063        700  7 HPFS/NTFS\n"
            " 3      60000       4000 82 Linux swap\n"
            " 4      70000         10  D Unknown\n");
}

// The printout goes on after interrupted and short writes; a failed write
// is reported with its reason.
TEST(PartitionWalk, PrintoutRetriesInterruptedAndShortWrites) {
  ImageDisk d(1u << 20);
  MakeStandard(d);
  ASSERT_TRUE(Partition_ReadTable(&d.handle));
  // The fake write captures nothing and reaches its state through these statics. They outlive the
  // test body, so they are reset by hand before use.
  static std::string written;
  static int calls;
  written.clear();
  calls = 0;
  {
    // Every other call is interrupted; the others take at most 7 bytes.
    testsupport::SyscallOverride fake(g_sys.write, [](int, const void* buf, size_t count) -> ssize_t {
      if (++calls % 2 == 1) {
        errno = EINTR;
        return -1;
      }
      const size_t n = count < 7 ? count : 7;
      written.append(static_cast<const char*>(buf), n);
      return static_cast<ssize_t>(n);
    });
    EXPECT_TRUE(Partition_Print(1));
  }
  // Comparing with the whole formatted text shows that no byte is lost or sent twice when a write
  // resumes after a short one.
  EXPECT_EQ(written, Partition_Format());
  // Seven bytes cost two calls, so 20 calls carry at most 70 bytes, less than the two 53-byte
  // heading lines alone.
  EXPECT_GT(calls, 20);

  for (int err : {ENOSPC, EPIPE}) {
    static int failWith;
    failWith = err;
    testsupport::SyscallOverride fail(g_sys.write, [](int, const void*, size_t) -> ssize_t {
      errno = failWith;
      return -1;
    });
    // Cleared so that an error number left from earlier cannot pass for the one this write
    // reports.
    errno = 0;
    EXPECT_FALSE(Partition_Print(1));
    EXPECT_EQ(errno, err);
  }
}

TEST(PartitionWalk, TypeNames) {
  struct {
    uint8_t id;
    const char* name;
  } cases[] = {{0x00, "Empty"},         {0x07, "HPFS/NTFS"},     {0x0D, "Unknown"},       {0x0F, "Win95 Ext'd (LBA)"},
               {0x86, "NTFS volume set"}, {0x87, "NTFS volume set"}, {0xF4, "SpeedStor"}, {0xF2, "DOS secondary"},
               {0xFF, "BBT"},           {0xFD, "Unknown"},       {0xDB, "CP/M / CTOS / ..."}};
  // The cast makes a failure show the id as a number; a uint8_t would be streamed as a character.
  for (auto& c : cases) EXPECT_STREQ(Partition_TypeName(c.id), c.name) << int(c.id);
}

TEST(PartitionWalk, EmptyTable) {
  ImageDisk d(100);
  // Makes a signed sector without records. Without this call sector 0 would read as zeros, and the
  // walk would fail on the signature instead of finding an empty table.
  d.Sector(0);
  ASSERT_TRUE(Partition_ReadTable(&d.handle));
  EXPECT_EQ(Partition_Count(), 0);
  EXPECT_EQ(Partition_Find(1), nullptr);
}

struct BadCase {
  const char* name;
  void (*setup)(ImageDisk&);
  // The complete standard error output, compared exactly, so an extra or missing line fails the
  // case as well.
  std::string err;
};

TEST(PartitionWalk, BadTablesFailWithTheirMessage) {
  const BadCase cases[] = {
      {"zero first sector", [](ImageDisk&) {}, "Invalid sector magic number\n"},
      {"chain sector without signature",
       [](ImageDisk& d) {
         d.SetRecord(0, 0, 0x05, 10, 100);
         // Stored directly, since Sector() would add the signature this case needs to be absent.
         d.sectors[10] = std::string(512, '\0');
       },
       "Invalid sector magic number\n"},
      {"two extended records in the MBR",
       [](ImageDisk& d) {
         d.SetRecord(0, 0, 0x05, 10, 100);
         d.SetRecord(0, 1, 0x85, 200, 100);
         // Gives the first extended record a valid, empty chain, so that the second record is what
         // the walk refuses.
         d.Sector(10);
       },
       "The partition table has a bad format: only one extended partition entry is allowed in a description "
       "sector\n"},
      {"two data records in a chain sector",
       [](ImageDisk& d) {
         d.SetRecord(0, 0, 0x05, 10, 100);
         d.SetRecord(10, 0, 0x83, 1, 5);
         d.SetRecord(10, 1, 0x83, 6, 5);
       },
       "The partition table has a bad format: only one partition entry is allowed in a non-MBR description "
       "sector\n"},
      {"chain that loops back on itself",
       [](ImageDisk& d) {
         d.SetRecord(0, 0, 0x05, 10, 100);
         // The start 0 counts from sector 10 and leads back to it. As no entry is recorded, the
         // table never fills up, so only a limit on the chain itself can end this walk.
         d.SetRecord(10, 0, 0x05, 0, 100);  // links to itself, records nothing
       },
       "The partition table has a bad format: the chain of extended partitions is too long or loops\n"},
      {"chain that runs past the disk",
       [](ImageDisk& d) {
         d.SetRecord(0, 0, 0x05, 10, 100);
         // The link leads to 10 + 5000 = 5010, past the 4096 sectors each case's disk has.
         d.SetRecord(10, 0, 0x05, 5000, 100);
       },
       "The partition table has a bad format: an extended partition lies beyond the end of the disk\n"},
      {"extended partition beyond the disk",
       [](ImageDisk& d) { d.SetRecord(0, 0, 0x05, 0xFFFFFFF0u, 100); },
       "The partition table has a bad format: an extended partition lies beyond the end of the disk\n"},
      {"logical partition start past 32 bits",
       [](ImageDisk& d) {
         // Covers sectors 63 to 162, the range in which a wrapped start of 64 would look like an
         // ordinary value.
         d.SetRecord(0, 0, 0x83, 63, 100);
         d.SetRecord(0, 1, 0x05, 1000, 3000);
         d.SetRecord(1000, 0, 0x83, 63, 100);
         d.SetRecord(1000, 1, 0x05, 2000, 100);
         // 1000 + 2000 + this start is 2^32 + 64: wrapped, it would be 64,
         // inside partition 1.
         d.SetRecord(3000, 0, 0x83, 0xFFFFFFFFu - 2999 + 64, 100);
       },
       "The partition table has a bad format: the start of a logical partition does not fit in 32 bits\n"},
      {"unreadable chain sector",
       [](ImageDisk& d) {
         d.SetRecord(0, 0, 0x05, 10, 100);
         d.badSector = 10;
       },
       "Sector 10 is damaged.\nUnable to read the partition description sector 10\n"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageDisk d(4096);
    c.setup(d);
    bool ok = true;
    std::string err = StderrOf([&] { ok = Partition_ReadTable(&d.handle); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, c.err);
    // The disk's own reason must have been printed with the failure; left pending, it could turn
    // up in front of an unrelated later message.
    EXPECT_FALSE(Msg_HasPending());
  }
}

TEST(PartitionWalk, DiskWithoutSectorsHasNoMasterBootRecordToRead) {
  ImageDisk d(0);
  bool ok = true;
  std::string err = StderrOf([&] { ok = Partition_ReadTable(&d.handle); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Unable to read the partition description sector 0: the disk has no sectors\n");
  // The refusal has to come before any read, because a disk without sectors has no sector 0 to ask
  // for.
  EXPECT_TRUE(d.reads.empty());
}

TEST(PartitionWalk, TableHoldsThirtyTwoEntries) {
  // Three primaries, the extended partition and a chain of logicals: the
  // 33rd entry does not fit.
  for (int logicals : {28, 29}) {
    ImageDisk d(1u << 20);
    d.SetRecord(0, 0, 0x83, 1, 1);
    d.SetRecord(0, 1, 0x83, 2, 1);
    d.SetRecord(0, 2, 0x83, 3, 1);
    d.SetRecord(0, 3, 0x05, 1000, 100000);
    for (int i = 0; i < logicals; ++i) {
      uint32_t ebr = 1000 + uint32_t(i) * 100;
      d.SetRecord(ebr, 0, 0x83, 1, 50);
      // A link counts from the start of the extended partition, not from the sector holding it:
      // the sector at 1100 stores 200 and leads to 1200. The last sector gets no link, which ends
      // the chain.
      if (i + 1 < logicals) d.SetRecord(ebr, 1, 0x05, uint32_t(i + 1) * 100, 100);
    }
    bool ok = true;
    std::string err = StderrOf([&] { ok = Partition_ReadTable(&d.handle); });
    if (logicals == 28) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(Partition_Count(), 32);
      EXPECT_EQ(Partition_Entries()[31].number, 32);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err,
                "Not enough room to store the partition table. Note to developers: Increase "
                "LOOP_SRV_MAX_PARTITIONS\n");
    }
  }
}

// Only description sectors must lie on the disk, since the walk has to read them. Data records are
// kept as found: 900 + 5000 runs past sector 1000 and is still accepted.
TEST(PartitionWalk, PartitionsBeyondTheDiskArePrintedAsFound) {
  ImageDisk d(1000);
  d.SetRecord(0, 0, 0x83, 900, 5000);
  d.SetRecord(0, 1, 0x83, 3000000000u, 10);
  // A logical partition that starts at the last sector 32 bits can number.
  d.SetRecord(0, 2, 0x05, 100, 50);
  // 100 + (0xFFFFFFFF - 100) is exactly 0xFFFFFFFF, the largest start that fits; one more would be
  // refused. The partition's end does pass 32 bits, but only its start has to fit.
  d.SetRecord(100, 0, 0x83, 0xFFFFFFFFu - 100, 10);
  ASSERT_TRUE(Partition_ReadTable(&d.handle));
  std::vector<Row> want = {{1, 0x83, 900, 5000}, {2, 0x83, 3000000000u, 10}, {3, 0x05, 100, 50},
                           {5, 0x83, 0xFFFFFFFFu, 10}};
  EXPECT_EQ(Table(), want);
}

}  // namespace

// The reader answers its table as a value, with the room its caller gives:
// a chain longer than the tool's 32 entries fits, two reads give two equal
// tables, and the tool's own table is not touched.
TEST(PartitionReader, TableIsAValueWithTheRoomTheCallerGives) {
  // With the primary and the extended partition this gives 42 entries, more than the tool's 32 and
  // fewer than the 64 asked for below.
  constexpr int kLogicals = 40;
  ImageDisk d(1u << 20);
  d.SetRecord(0, 0, 0x83, 1, 1);
  d.SetRecord(0, 3, 0x05, 1000, 100000);
  for (int i = 0; i < kLogicals; ++i) {
    const uint32_t ebr = 1000 + uint32_t(i) * 100;
    d.SetRecord(ebr, 0, 0x83, 1, 50);
    if (i + 1 < kLogicals) d.SetRecord(ebr, 1, 0x05, uint32_t(i + 1) * 100, 100);
  }
  PartitionTable a, b;
  std::string why;
  ASSERT_TRUE(PARTITION_READER_MBR.read(&d.handle, 64, &a, &why)) << why;
  ASSERT_TRUE(PARTITION_READER_MBR.read(&d.handle, 64, &b, &why)) << why;
  EXPECT_EQ(why, "");
  ASSERT_EQ(a.entries.size(), size_t{2 + kLogicals});
  // Compares raw bytes, so any padding inside an entry has to be equal too, which is stricter than
  // comparing field by field.
  EXPECT_EQ(std::memcmp(a.entries.data(), b.entries.data(), a.entries.size() * sizeof(PartitionEntry)), 0);
  // Logicals count from 5, so the 40th is number 44. Its description sector is 1000 + 39 * 100 =
  // 4900, which puts its start at 4901.
  const PartitionEntry* last = PartitionTable_Find(a, 4 + kLogicals);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->rec.start, 1000u + (kLogicals - 1) * 100 + 1);
  const Extent e = Extent_OfPartition(last->rec);
  EXPECT_EQ(e.first, last->rec.start);
  EXPECT_EQ(e.count, 50u);
  EXPECT_EQ(Partition_Count(), 0);

  // With the tool's room the same disk is refused as the tool refuses it.
  PartitionTable small;
  EXPECT_FALSE(PARTITION_READER_MBR.read(&d.handle, LOOP_SRV_MAX_PARTITIONS, &small, &why));
  EXPECT_EQ(why,
            "Not enough room to store the partition table. Note to developers: Increase LOOP_SRV_MAX_PARTITIONS\n");
  // A refused read leaves the entries that did fit in the caller's table, so the return value, not
  // the table's size, tells whether it is complete.
  EXPECT_EQ(small.entries.size(), size_t{LOOP_SRV_MAX_PARTITIONS});
}

// Sectors of an extent reach the disk only inside it, also where the sums
// pass 32 or 64 bits.
TEST(Extent, DiskSectorsOnlyInsideTheDisk) {
  // The bound tested is the disk's capacity, not the extent's count: sector 916 lies past a count
  // of 800 and still passes, as 100 + 916 + 8 = 1024 just reaches the end, while 917 is one too
  // many. In the wrapping case UINT64_MAX - 4 + 3 + 4 comes out as 2, which a plain comparison of
  // the sum would take for a sector inside the disk.
  const struct {
    Extent extent;
    uint64_t sector, count, capacity;
    bool inside;
    uint64_t diskSector;
  } kCases[] = {
      {{100, 800}, 0, 8, 1024, true, 100},
      {{100, 800}, 916, 8, 1024, true, 1016},
      {{100, 800}, 917, 8, 1024, false, 0},               // the run passes the disk's end
      {{100, 2000}, 1000, 1, 1024, false, 0},             // the extent claims more than the disk
      {{0xFFFFFF00u, 0x200}, 0x100, 1, 1ull << 33, true, 0x100000000ull},  // past 32 bits
      {{UINT64_MAX - 4, 10}, 3, 4, UINT64_MAX, false, 0},  // the sum wraps
      {{0, 0}, 0, 0, 0, true, 0},
  };
  for (const auto& c : kCases) {
    uint64_t got = 0;
    EXPECT_EQ(Extent_DiskSector(c.extent, c.sector, c.count, c.capacity, &got), c.inside)
        << c.extent.first << "+" << c.sector;
    // The output value is checked only on success; on refusal the test expects nothing of it.
    if (c.inside) {
      EXPECT_EQ(got, c.diskSector);
    }
  }
  // Extent_OfDisk needs no more than the capacity, so the handle has no read function or state.
  DiskHandle disk{};
  disk.capacity = 4096;
  EXPECT_EQ(Extent_OfDisk(&disk).first, 0u);
  EXPECT_EQ(Extent_OfDisk(&disk).count, 4096u);
}
