// pelnix-disk convert and partitions end to end: raw images written by
// Debian's partitioning tools (sgdisk, sfdisk) converted into COW disks and
// listed, against sfdisk's own JSON listing of the same raw image; raw ->
// COW -> raw round trips compared byte for byte, with their holes; chains
// into raw images; refusals that leave nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "tests/mapper/mapper_process.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::Disk;
using testsupport::FileSize;
using testsupport::Names;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;

constexpr uint64_t kCylinder = 16 * 63;  // sectors

RunResult Sh(const std::string& script) { return RunProgram({"/bin/sh", "-ec", script}); }

// Runs a Python program over the arguments; answers what it prints.
std::string Python(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Compares our JSON listing with sfdisk's of the same raw image: the label,
// the disk's id and usable sectors (GPT), and for each partition in order
// its start, size, type, unique GUID, name, attributes and boot flag.
// Prints "same", or the first difference.
const char kCompare[] = R"(
import json, sys
ours = json.loads(open(sys.argv[1]).read())
ref = json.loads(open(sys.argv[2]).read())['partitiontable']
def norm(p, keys):
    # sfdisk leaves out an empty name.
    return {k: (p.get(k) if p.get(k) != '' else None) for k in keys}
keys = ['start', 'size', 'type', 'uuid', 'name', 'attrs', 'bootable']
if ref['label'] != ours['label']:
    print('label', ours['label'], ref['label']); sys.exit()
if ref['label'] == 'gpt':
    for k in ['id', 'firstlba', 'lastlba']:
        if ours[k] != ref[k]:
            print(k, ours[k], ref[k]); sys.exit()
# Both by partition number: sfdisk lists logical partitions after the
# primary ones, we where the chain is met.
a = [norm(p, keys + ['number']) for p in sorted(ours['partitions'], key=lambda p: p['number'])]
b = sorted(ref['partitions'], key=lambda p: int(p['node'][len(sys.argv[3]):]))
b = [dict(norm(p, keys), number=int(p['node'][len(sys.argv[3]):])) for p in b]
if ref['label'] == 'dos':
    for p in a: p['uuid'] = p['name'] = p['attrs'] = None
print('same' if a == b else 'partitions %s %s' % (a, b))
)";

class ConvertPartitionsTest : public testsupport::DiskToolFixture {
 protected:
  // A raw image of `cylinders` whole cylinders, so that the COW disk made
  // of it has exactly its size.
  std::string RawImage(const std::string& name, uint64_t cylinders) {
    const std::string path = File(name);
    ::unlink(path.c_str());
    EXPECT_EQ(Sh("truncate -s " + std::to_string(cylinders * kCylinder * 512) + " " + path).status, 0);
    return path;
  }
};

struct TableCase {
  const char* name;
  // Shell commands that write the table into $IMG.
  std::string tool;
  // Commands run after sfdisk's listing was taken (a damage).
  std::string damage;
  std::string warning;  // on standard error of partitions, "" for none
};

TEST_F(ConvertPartitionsTest, TablesOfTheUsualToolsListAsSfdiskListsThem) {
  const TableCase cases[] = {
      {"gpt of 128 entries",
       "sgdisk -n1:2048:+8M -t1:ef00 -c1:'EFI system' -n2:0:+16M -t2:8300 -c2:'root fs' -A2:set:2 -A2:set:60 "
       "-n3:0:+4M -t3:8200 -n4:0:0 -t4:0700 -c4:'data é' -A4:set:0 \"$IMG\" >/dev/null",
       "", ""},
      {"gpt of 256 entries of a hybrid-free disk",
       "sgdisk -S 256 -n1:0:+1M -n2:0:+1M -n7:0:+2M -c7:seven \"$IMG\" >/dev/null", "", ""},
      {"gpt of 8 entries", "sgdisk -S 8 -n1:0:+1M -n8:0:0 \"$IMG\" >/dev/null", "", ""},
      {"hybrid mbr",
       "sgdisk -n1:2048:+8M -t1:0700 -n2:0:+8M -t2:8300 \"$IMG\" >/dev/null && sgdisk -h 1:2 \"$IMG\" >/dev/null",
       "", ""},
      {"damaged primary gpt header",
       "sgdisk -n1:2048:+8M -c1:first -n2:0:+8M -c2:second \"$IMG\" >/dev/null",
       "printf 'XXXX' | dd of=\"$IMG\" bs=1 seek=600 conv=notrunc 2>/dev/null",
       "the primary GPT header at sector 1 is damaged (its CRC-32 does not match its contents); the "
       "backup header at sector 131039 is used"},
      {"mbr with logical partitions",
       "printf 'label: dos\\n,8M,83,*\\n,40M,5\\n,4M,82\\n,8M,83\\n,4M,7\\n,4M,83\\n' | sfdisk -q \"$IMG\"", "", ""},
      {"mbr with four primaries", "printf 'label: dos\\n,4M,c\\n,4M,83\\n,4M,82\\n,4M,83\\n' | sfdisk -q \"$IMG\"",
       "", ""},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = RawImage("t.img", 130);
    const std::string env = "IMG='" + img + "'; ";
    ASSERT_EQ(Sh(env + c.tool).status, 0);
    RunResult ref = Sh("sfdisk --json '" + img + "'");
    ASSERT_EQ(ref.status, 0) << ref.err;
    testsupport::WriteFile(File("ref.json"), ref.out);
    if (!c.damage.empty()) {
      ASSERT_EQ(Sh(env + c.damage).status, 0);
    }

    const std::string cow = File("t.cow");
    ::unlink(cow.c_str());
    RunResult conv = Disk({"convert", img, cow});
    ASSERT_EQ(conv.status, 0) << conv.err;
    EXPECT_EQ(conv.err, "");  // a whole number of cylinders: nothing rounded
    RunResult list = Disk({"partitions", "--json", cow});
    ASSERT_EQ(list.status, 0) << list.err;
    // A warning is one line about the disk.
    EXPECT_EQ(list.err, c.warning.empty() ? "" : "pelnix-disk: " + cow + ": warning: " + c.warning + "\n");
    testsupport::WriteFile(File("ours.json"), list.out);
    EXPECT_EQ(Python(kCompare, {File("ours.json"), File("ref.json"), img}), "same\n") << list.out << ref.out;
    RunResult text = Disk({"partitions", cow});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("Partition table: "), std::string::npos);
    if (std::string(c.name) == "hybrid mbr") {
      EXPECT_NE(list.out.find("\"hybrid-mbr\":true"), std::string::npos);
    }
  }
}

// The PC table lists as pelnix-mapper -p lists it: same numbers, starts
// and sizes, in the same order.
TEST_F(ConvertPartitionsTest, PcTableNumberedAsTheMapperNumbersIt) {
  const std::string img = RawImage("m.img", 130);
  ASSERT_EQ(Sh("printf 'label: dos\\n,8M,83\\n,40M,5\\n,4M,82\\n,8M,83\\n,4M,7\\n' | sfdisk -q '" + img + "'").status,
            0);
  ASSERT_EQ(Disk({"convert", img, File("m.cow")}).status, 0);
  RunResult mapper = RunProgram({PELNIX_MAPPER_BIN, "-q", "-p", File("m.cow")});
  ASSERT_EQ(mapper.status, 0) << mapper.err;
  RunResult list = Disk({"partitions", "--json", File("m.cow")});
  ASSERT_EQ(list.status, 0) << list.err;
  testsupport::WriteFile(File("ours.json"), list.out);
  const std::string ours = Python(
      "import json,sys\n"
      "for p in json.load(open(sys.argv[1]))['partitions']: print(p['number'], p['start'], p['size'])",
      {File("ours.json")});
  std::string theirs;
  size_t at = mapper.out.find("-- ----------");
  ASSERT_NE(at, std::string::npos) << mapper.out;
  for (at = mapper.out.find('\n', at) + 1; at < mapper.out.size();) {
    const size_t nl = mapper.out.find('\n', at);
    int nr;
    unsigned start, size;
    if (std::sscanf(mapper.out.substr(at, nl - at).c_str(), "%d %u %u", &nr, &start, &size) == 3) {
      theirs += std::to_string(nr) + " " + std::to_string(start) + " " + std::to_string(size) + "\n";
    }
    at = nl + 1;
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(ours.find("\n5 "), std::string::npos);  // a logical partition among them
}

// Writes PC partition records into the raw image argv[1]: argv[2] is a
// JSON list of [sector, [[type, start, size], ...]], the records of the
// description sector at `sector` (0 for the master boot record), `start`
// as that sector's records count it.
const char kWriteRecords[] = R"(
import json, struct, sys
with open(sys.argv[1], 'r+b') as f:
    for sector, recs in json.loads(sys.argv[2]):
        s = bytearray(512)
        for i, (t, start, size) in enumerate(recs):
            s[446 + 16 * i:446 + 16 * (i + 1)] = struct.pack('<B3sB3sII', 0, b'', t, b'', start, size)
        s[510:512] = b'\x55\xaa'
        f.seek(sector * 512); f.write(s)
)";

// PC entries past the disk's end or overlapping another are flagged as a
// GPT's are, in the text and the JSON listing, and fail the listing; an
// extended partition holding its logical ones is sound.
TEST_F(ConvertPartitionsTest, PcEntriesPastTheEndOrOverlappingAreFlagged) {
  struct Case {
    const char* name;
    std::string records;
    std::string damaged;  // the listing's closing lines
  };
  // 10 cylinders: sectors 0 to 10079.
  const Case cases[] = {
      {"primary past the end", "[[0, [[131, 2048, 10080]]]]",
       "Partition 1 is damaged: it ends at sector 12127, past the end of the disk\n"},
      // Its end counted in 32 bits would wrap round to sector 3839, inside
      // partition 1.
      {"primary whose end passes 2^32 sectors", "[[0, [[131, 2048, 2048], [131, 4294967040, 4096]]]]",
       "Partition 2 is damaged: it ends at sector 4294971135, past the end of the disk\n"},
      {"primaries overlap", "[[0, [[131, 2048, 2048], [131, 4000, 1000]]]]",
       "Partition 1 is damaged: it overlaps partition 2\nPartition 2 is damaged: it overlaps partition 1\n"},
      {"logical overlaps a primary",
       "[[0, [[131, 2048, 2048], [5, 4096, 4096], [131, 8192, 1024]]], [4096, [[131, 2048, 3000]]]]",
       "Partition 3 is damaged: it overlaps partition 5\nPartition 5 is damaged: it overlaps partition 3\n"},
      {"logical past the end", "[[0, [[5, 4096, 4096]]], [4096, [[131, 2048, 8000]]]]",
       "Partition 5 is damaged: it ends at sector 14143, past the end of the disk\n"},
      {"sound extended partition", "[[0, [[131, 2048, 2048], [5, 4096, 4096]]], [4096, [[131, 2048, 2048]]]]",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = RawImage("p.img", 10);
    Python(kWriteRecords, {img, c.records});
    const std::string cow = File("p.cow");
    ::unlink(cow.c_str());
    ASSERT_EQ(Disk({"convert", img, cow}).status, 0);
    RunResult text = Disk({"partitions", cow});
    EXPECT_EQ(text.status, c.damaged.empty() ? 0 : 1);
    const size_t at = text.out.find("\nPartition ", text.out.find("Partition table:"));
    EXPECT_EQ(at == std::string::npos ? "" : text.out.substr(at + 1), c.damaged) << text.out;
    RunResult json = Disk({"partitions", "--json", cow});
    EXPECT_EQ(json.status, text.status);
    testsupport::WriteFile(File("p.json"), json.out);
    std::string problems;
    for (size_t from = 0; from < c.damaged.size();) {
      const size_t nl = c.damaged.find('\n', from);
      problems += c.damaged.substr(from + 10, nl - from - 10) + "\n";  // "Partition " dropped
      from = nl + 1;
    }
    EXPECT_EQ(Python("import json,sys\n"
                     "for p in sorted(json.load(open(sys.argv[1]))['partitions'], key=lambda p: p['number']):\n"
                     "    if 'problem' in p: print(p['number'], 'is damaged:', p['problem'])",
                     {File("p.json")}),
              problems);
  }
}

TEST_F(ConvertPartitionsTest, PartitionsRefusesWhatItCannotRead) {
  const std::string img = RawImage("z.img", 10);
  ASSERT_EQ(Disk({"convert", img, File("z.cow")}).status, 0);
  RunResult r = Disk({"partitions", File("z.cow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The reason on the line that names the disk.
  EXPECT_EQ(r.err, "pelnix-disk: " + File("z.cow") + ": cannot read the partition table: Invalid sector magic number\n");

  // Both GPT headers damaged.
  const std::string g = RawImage("g.img", 10);
  ASSERT_EQ(Sh("sgdisk -n1:0:+1M '" + g + "' >/dev/null && printf X | dd of='" + g +
               "' bs=1 seek=520 conv=notrunc 2>/dev/null && printf X | dd of='" + g + "' bs=1 seek=" +
               std::to_string((10 * kCylinder - 1) * 512 + 8) + " conv=notrunc 2>/dev/null")
                .status,
            0);
  ASSERT_EQ(Disk({"convert", g, File("g.cow")}).status, 0);
  r = Disk({"partitions", "--json", File("g.cow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("pelnix-disk: " + File("g.cow") + ": cannot read the partition table: The GUID partition table is damaged", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// What the file system stores of a file: its data extents' bytes.
off_t DataBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  off_t total = 0;
  for (off_t at = 0;;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    total += hole - data;
    at = hole;
  }
  ::close(fd);
  return total;
}

// raw -> COW -> raw gives the image back byte for byte, with its holes:
// data, written zeros and holes, and data right at the end.
TEST_F(ConvertPartitionsTest, RawCowRawRoundTripKeepsBytesAndHoles) {
  const std::string img = RawImage("r.img", 40);  // 40320 sectors, 19.7 MiB
  ASSERT_EQ(Sh("cd '" + dir_.path() +
               "' && head -c 3M /dev/urandom | dd of=r.img bs=1M seek=1 conv=notrunc 2>/dev/null"
               " && dd if=/dev/zero of=r.img bs=1M seek=6 count=4 conv=notrunc 2>/dev/null"
               " && printf 'one sector' | dd of=r.img bs=512 seek=25000 conv=notrunc 2>/dev/null"
               " && printf 'last' | dd of=r.img bs=1 seek=$((40320*512-4)) conv=notrunc 2>/dev/null")
                .status,
            0);
  RunResult toCow = Disk({"convert", "-f", "raw", "-O", "cow", img, File("r.cow")});
  ASSERT_EQ(toCow.status, 0) << toCow.err;
  EXPECT_EQ(toCow.err, "");
  // Stored: the 3 MiB of data, the grain of the lone sector and the last
  // grain; the written zeros and the holes are not.
  RunResult map = Disk({"map", "--json", File("r.cow")});
  ASSERT_EQ(map.status, 0);
  testsupport::WriteFile(File("map.json"), map.out);
  EXPECT_EQ(Python("import json,sys\nprint(sum(r['length'] for r in json.load(open(sys.argv[1])) if r['data']))",
                   {File("map.json")}),
            std::to_string(3 * 1024 * 1024 + 2 * 16384) + "\n");
  EXPECT_LT(FileSize(File("r.cow")), 4 * 1024 * 1024);

  RunResult toRaw = Disk({"convert", File("r.cow"), File("back.img")});
  ASSERT_EQ(toRaw.status, 0) << toRaw.err;
  EXPECT_EQ(Sh("cmp '" + img + "' '" + File("back.img") + "'").status, 0);
  // Sparse: the data extents hold the stored data only, in 4 KiB blocks.
  EXPECT_EQ(DataBytes(File("back.img")), 3 * 1024 * 1024 + 2 * 4096);
  RunResult du = Sh("du -k '" + File("back.img") + "' | cut -f1");
  EXPECT_LE(std::stoi(du.out), 3 * 1024 + 64) << du.out;
  EXPECT_EQ(Names(dir_.path(), {"r.img", "r.cow", "back.img", "map.json"}), std::vector<std::string>{});
}

// An image that is no whole number of sectors becomes a disk of its
// sectors, the last one padded with zeros, and says so; the raw image of
// that disk is the image followed by zeros up to the sector's end.
TEST_F(ConvertPartitionsTest, RoundedUpSizeIsToldAndReadsAsZeros) {
  const std::string img = File("odd.img");
  ASSERT_EQ(Sh("head -c 1000001 /dev/urandom > '" + img + "'").status, 0);
  RunResult r = Disk({"convert", img, File("odd.cow")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "pelnix-disk: " + img + ": warning: " + img + " holds 1000001 bytes, no whole number of sectors; " +
                       File("odd.cow") + " has 1954 sectors, the last one padded with zeros.\n");
  ASSERT_EQ(Disk({"convert", File("odd.cow"), File("odd2.img")}).status, 0);
  EXPECT_EQ(FileSize(File("odd2.img")), 1954 * 512);
  EXPECT_EQ(Sh("cmp -n 1000001 '" + img + "' '" + File("odd2.img") + "'").status, 0);
  EXPECT_EQ(Sh("tail -c +1000002 '" + File("odd2.img") + "' | tr -d '\\000' | wc -c").out, "0\n");
}

// A raw image of a whole number of sectors comes back from a COW disk with
// exactly its size, whatever that number is (one that 16 heads and 63
// sectors do not divide, a prime, the largest disk), and its last sector.
TEST_F(ConvertPartitionsTest, WholeSectorsSurviveTheRoundTripExactly) {
  struct Case {
    uint64_t sectors;
    const char* geometry;  // as info shows it
  } cases[] = {
      {1, "1 cylinders, 1 heads, 1 sectors per track"},
      {204800, "256 cylinders, 16 heads, 50 sectors per track"},  // 100 MiB
      {10007, "10007 cylinders, 1 heads, 1 sectors per track"},   // a prime
      {40320, "40 cylinders, 16 heads, 63 sectors per track"},
      {4192273, nullptr},
      {4193025, "7555 cylinders, 15 heads, 37 sectors per track"},  // the largest disk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    const std::string img = File("w.img"), cow = File("w.cow"), back = File("back.img");
    for (const std::string& f : {img, cow, back}) ::unlink(f.c_str());
    ASSERT_EQ(Sh("truncate -s " + std::to_string(c.sectors * 512) + " '" + img + "' && printf 'the end' | dd of='" +
                 img + "' bs=512 seek=" + std::to_string(c.sectors - 1) + " conv=notrunc 2>/dev/null")
                  .status,
              0);
    RunResult r = Disk({"convert", img, cow});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.geometry != nullptr) {
      EXPECT_NE(Disk({"info", cow}).out.find(c.geometry), std::string::npos);
    }
    r = Disk({"convert", cow, back});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FileSize(back), FileSize(img));
    EXPECT_EQ(Sh("cmp '" + img + "' '" + back + "'").status, 0);
  }
}

// A GPT image keeps its backup header at the end of the disk.
TEST_F(ConvertPartitionsTest, GptBackupHeaderStaysAtTheEnd) {
  const std::string img = File("g.img");
  ASSERT_EQ(Sh("truncate -s 100M '" + img + "' && sgdisk -n1:0:+10M -n2:0:0 '" + img + "' >/dev/null").status, 0);
  ASSERT_EQ(Disk({"convert", img, File("g.cow")}).status, 0);
  ASSERT_EQ(Disk({"convert", File("g.cow"), File("back.img")}).status, 0);
  RunResult v = Sh("sgdisk -v '" + File("back.img") + "'");
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
}

// A chain converts into the raw image of what the child reads, and COW to
// COW makes one root disk of it as copy does.
TEST_F(ConvertPartitionsTest, ChainIntoRawAndCowToCow) {
  CowBuilder root = CowBuilder::Root(4, 16, 63);
  root.Store(0, std::string(512 * 40, 'p'));
  root.Store(3000, std::string(512, 'q'));
  root.WriteTo(File("root.cow"));
  CowBuilder child = CowBuilder::Child(File("root.cow"), root.capacity(), root.generation());
  child.Store(10, std::string(512 * 3, 'c'));
  child.Store(2000, std::string(512, 'd'));
  child.WriteTo(File("child.cow"));
  // The child stores its grains whole: its grain 0 hides the parent's
  // sectors 0 to 31.
  std::string want(size_t{4} * kCylinder * 512, '\0');
  want.replace(32 * 512, 512 * 8, 512 * 8, 'p');
  want.replace(3000 * 512, 512, 512, 'q');
  want.replace(10 * 512, 512 * 3, 512 * 3, 'c');
  want.replace(2000 * 512, 512, 512, 'd');

  ASSERT_EQ(Disk({"convert", "-O", "raw", File("child.cow"), File("chain.img")}).status, 0);
  EXPECT_TRUE(ReadFile(File("chain.img")) == want);
  RunResult cc = Disk({"convert", "-f", "cow", "-O", "cow", File("child.cow"), File("one.cow")});
  ASSERT_EQ(cc.status, 0) << cc.err;
  RunResult info = Disk({"info", "--json", File("one.cow")});
  EXPECT_NE(info.out.find("\"root\":true"), std::string::npos) << info.out;
  ASSERT_EQ(Disk({"convert", File("one.cow"), File("one.img")}).status, 0);
  EXPECT_TRUE(ReadFile(File("one.img")) == want);
}

// qcow2 in and out through a raw image and qemu-img, as README shows: the
// qcow2 made at the end holds what the first one held.
TEST_F(ConvertPartitionsTest, Qcow2ThroughRawImages) {
  const std::string d = dir_.path();
  ASSERT_EQ(Sh("cd '" + d + "' && truncate -s " + std::to_string(20 * kCylinder * 512) +
               " a.img && head -c 1M /dev/urandom | dd of=a.img bs=1M seek=3 conv=notrunc 2>/dev/null"
               " && qemu-img convert -q -f raw -O qcow2 a.img in.qcow2")
                .status,
            0);
  RunResult r = Sh("cd '" + d + "' && qemu-img convert -q -f qcow2 -O raw in.qcow2 vm.img && '" PELNIX_DISK_BIN
                   "' convert -q vm.img vm.cow && rm vm.img && '" PELNIX_DISK_BIN
                   "' convert -q vm.cow vm.img && qemu-img convert -q -f raw -O qcow2 vm.img out.qcow2"
                   " && qemu-img compare -q in.qcow2 out.qcow2");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Refusals: nothing is written, no new name appears, nothing is left over.
TEST_F(ConvertPartitionsTest, RefusalsLeaveNothingBehind) {
  // The largest COW disk holds 4293916896 sectors: one more is refused, the
  // largest itself converts at its exact size.
  ASSERT_EQ(Sh("truncate -s " + std::to_string(4293916897ull * 512) + " '" + File("big.img") + "'").status, 0);
  RunResult r = Disk({"convert", File("big.img"), File("big.cow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot convert " + File("big.img") +
                       ": its 4293916897 sectors are more than a COW disk holds (4293916896 sectors, "
                       "2198485450752 bytes).\n"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(Sh("truncate -s " + std::to_string(4293916896ull * 512) + " '" + File("big.img") + "'").status, 0);
  r = Disk({"convert", File("big.img"), File("big.cow")});
  EXPECT_EQ(r.status, 0) << r.err;
  ::unlink(File("big.cow").c_str());
  // An empty image makes no disk.
  testsupport::WriteFile(File("empty.img"), "");
  r = Disk({"convert", File("empty.img"), File("empty.cow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it is empty"), std::string::npos) << r.err;
  ::unlink(File("empty.img").c_str());

  CowBuilder root = CowBuilder::Root(2, 16, 63);
  root.Store(0, std::string(512, 'r'));
  root.WriteTo(File("root.cow"));
  CowBuilder child = CowBuilder::Child(File("root.cow"), root.capacity(), root.generation());
  child.Store(100, std::string(512, 'c'));
  child.WriteTo(File("child.cow"));
  const std::string rootBytes = ReadFile(File("root.cow"));
  // Into a file of the chain, even with -y.
  r = Disk({"convert", "-y", File("child.cow"), File("root.cow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it is a file of the disk being converted"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadFile(File("root.cow")) == rootBytes);
  // Over an existing file, answered No at the end of the input.
  testsupport::WriteFile(File("other.img"), "keep me");
  r = Disk({"convert", File("child.cow"), File("other.img")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(File("other.img")), "keep me");
  // A raw image into itself.
  r = Disk({"convert", "-y", File("other.img"), File("other.img")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("into itself"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(File("other.img")), "keep me");
  // Raw to raw is nothing to do.
  r = Disk({"convert", "-f", "raw", "-O", "raw", File("other.img"), File("x.img")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelnix-disk: " + File("other.img") + ": a raw image already; -O cow makes a COW disk of it\n");
  // A chain whose grain table points past its file fails its read: the
  // new name never appears.
  testsupport::CowImage bad = CowBuilder::Root(2, 16, 63).Store(64, std::string(512, 'b')).Build();
  bad.Put32(bad.GrainEntryOffset(64), 100000);
  bad.WriteTo(File("bad.cow"));
  r = Disk({"convert", File("bad.cow"), File("bad.img")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FileSize(File("bad.img")), -1);
  EXPECT_EQ(Names(dir_.path(), {"big.img", "root.cow", "child.cow", "other.img", "bad.cow"}),
            std::vector<std::string>{});

  // With -y the existing file is replaced by the complete image.
  r = Disk({"convert", "-y", File("child.cow"), File("other.img")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FileSize(File("other.img")), 2 * int(kCylinder) * 512);
}

// Images of other formats are not taken for raw images: each is refused
// with the way to bring it in, nothing is made, and -f raw copies its
// bytes all the same.
TEST_F(ConvertPartitionsTest, ImagesOfOtherFormatsAreRefusedWithTheWayIn) {
  const std::string d = dir_.path();
  struct Case {
    const char* format;  // as the message names it
    std::string make;    // writes $F
  } cases[] = {
      {"qcow2", "qemu-img create -q -f qcow2 \"$F\" 8M"},
      {"qcow2", "qemu-img create -q -f qcow -o backing_fmt=raw \"$F\" 8M 2>/dev/null || printf 'QFI\\373\\0\\0\\0\\1' > \"$F\""},
      {"VMDK", "qemu-img create -q -f vmdk \"$F\" 8M"},
      {"VMDK", "qemu-img create -q -f vmdk -o subformat=monolithicFlat \"$F\" 8M"},
      {"VHD", "qemu-img create -q -f vpc \"$F\" 8M"},
      {"VHD", "qemu-img create -q -f vpc -o subformat=fixed \"$F\" 8M"},
      {"VHDX", "qemu-img create -q -f vhdx \"$F\" 8M"},
      {"VDI", "qemu-img create -q -f vdi \"$F\" 8M"},
      {"QED", "qemu-img create -q -f qed \"$F\" 8M"},
      {"LUKS", "printf 'LUKS\\272\\276\\0\\1' > \"$F\" && truncate -s 1M \"$F\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    const std::string img = File("in.img"), cow = File("out.cow");
    for (const std::string& f : {img, cow, File("in-flat.vmdk")}) ::unlink(f.c_str());
    ASSERT_EQ(Sh("F='" + img + "'; " + c.make).status, 0);
    RunResult r = Disk({"convert", img, cow});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot convert " + img + ": it is a " + c.format + " image"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qemu-img convert -O raw " + img), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qemu-img convert -n -O raw " + img), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::Exists(cow));
    r = Disk({"convert", "-f", "raw", img, cow});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A file that begins as a COW disk but does not open as one is refused
// with the reason, not copied as a raw image; -f raw still copies it.
TEST_F(ConvertPartitionsTest, DamagedCowDiskIsRefusedWithItsReason) {
  CowBuilder::Root(2, 16, 63).Store(0, std::string(512, 'x')).WriteTo(File("good.cow"));
  const std::string good = ReadFile(File("good.cow"));
  std::string v2 = good;
  v2[4] = 2;
  struct Case {
    const char* what;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"another version", v2, "Unsupported version (2)"},
      {"cut to 1000 bytes", good.substr(0, 1000), "is only 1000 bytes long, shorter than a COW disk's header"},
      {"cut inside its tables", good.substr(0, 2100), "Size in header does not match file size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::WriteFile(File("bad.cow"), c.bytes);
    for (const char* to : {"out.cow", "out.img"}) {
      RunResult r = Disk({"convert", File("bad.cow"), File(to)});
      EXPECT_EQ(r.status, 1) << to;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      EXPECT_FALSE(testsupport::Exists(File(to)));
    }
    RunResult r = Disk({"convert", "-f", "raw", File("bad.cow"), File("raw.cow")});
    EXPECT_EQ(r.status, 0) << r.err;
    ::unlink(File("raw.cow").c_str());
  }
}

// A FIFO (or another file that is no regular file) as the source is
// refused at once, whether its format is told or given. (Under a timeout
// that kills: a convert that waited for a writer would never end, nor end
// at SIGTERM.)
TEST_F(ConvertPartitionsTest, SourceThatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(File("dir").c_str(), 0700), 0);
  for (const char* source : {"fifo", "dir"}) {
    for (const std::vector<std::string>& formats :
         std::vector<std::vector<std::string>>{{}, {"-f", "raw"}, {"-f", "cow"}}) {
      SCOPED_TRACE(std::string(source) + (formats.empty() ? "" : " " + formats[1]));
      std::vector<std::string> argv{"/usr/bin/timeout", "-s", "KILL", "60", PELNIX_DISK_BIN, "convert"};
      argv.insert(argv.end(), formats.begin(), formats.end());
      argv.push_back(File(source));
      argv.push_back(File("out.cow"));
      RunResult r = RunProgram(argv);
      EXPECT_EQ(r.status, 1) << r.err;
      if (formats.empty() || formats[1] == "raw") {
        EXPECT_NE(r.err.find("it is not a regular file"), std::string::npos) << r.err;
      }
      EXPECT_FALSE(testsupport::Exists(File("out.cow")));
    }
  }
}

// A new file whose extension names another format than the one it is
// written in draws a warning; one that fits draws none.
TEST_F(ConvertPartitionsTest, ExtensionOfAnotherFormatIsWarnedOf) {
  CowBuilder::Root(2, 16, 63).WriteTo(File("d.cow"));
  ASSERT_EQ(Sh("truncate -s 1M '" + File("r.img") + "'").status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string warning;  // "" for none
  } cases[] = {
      {{File("d.cow"), File("d.qcow2")}, " is written as a raw image, though its extension names the qcow2 format."},
      {{File("r.img"), File("r.VMDK")}, " is written as a COW disk, though its extension names the VMDK format."},
      {{File("d.cow"), File("x.cow")}, " is written as a raw image, though its extension names the COW format."},
      {{"-O", "cow", File("d.cow"), File("y.raw")}, " is written as a COW disk, though its extension names the raw format."},
      {{File("d.cow"), File("d.raw")}, ""},
      {{File("r.img"), File("r2.cow")}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    RunResult r = Disk(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(": warning: " + args.back() + c.warning), std::string::npos) << r.err;
    }
  }
}

}  // namespace
