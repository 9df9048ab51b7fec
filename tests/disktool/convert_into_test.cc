// pelnix-disk convert -n, --target-is-zero and -S end to end: a disk
// written into existing targets that hold other data (a raw image, a root
// COW disk, a child whose parent holds data) reads as the source after,
// as qemu-img compare sees it; --target-is-zero takes the caller's word
// and leaves the target's bytes where the source reads as zeros; -S sets
// what is left a hole; targets of the wrong size, in use or of the
// source's own chain are refused and left as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Disk;
using testsupport::RunProgram;
using testsupport::RunResult;

constexpr const char* kSize = "8773632";  // bytes of `create 8M`: 17136 sectors

RunResult Sh(const std::string& script) { return RunProgram({"/bin/sh", "-ec", script}); }

class ConvertIntoTest : public testsupport::DiskToolFixture {
 protected:
  void SetUp() override {
    // The source: data at 12K (8K long), at 1M + 512 (one sector) and in
    // the last sector, zeros elsewhere; as a raw image and as a COW disk.
    ASSERT_EQ(Sh("cd '" + dir_.File("") + "' && truncate -s " + kSize + " src.raw && "
                 "dd if=/dev/urandom of=src.raw bs=4k seek=3 count=2 conv=notrunc status=none && "
                 "dd if=/dev/urandom of=src.raw bs=512 seek=2049 count=1 conv=notrunc status=none && "
                 "dd if=/dev/urandom of=src.raw bs=512 seek=17135 count=1 conv=notrunc status=none")
                  .status,
              0);
    ASSERT_EQ(Disk({"convert", "-q", File("src.raw"), File("src.cow")}).status, 0);
  }
  // True when `file` (of `format`) reads as the source, as qemu-img says.
  bool SameAsSource(const std::string& file, const std::string& format) {
    std::string raw = file;
    if (format == "cow") {
      raw = file + ".back.raw";
      if (Disk({"convert", "-q", "-y", file, raw}).status != 0) return false;
    }
    return RunProgram({"/usr/bin/qemu-img", "compare", "-q", "-f", "raw", "-F", "raw", File("src.raw"), raw}).status == 0;
  }
  // A raw image of the source's size full of random bytes.
  void Garbage(const std::string& name) {
    ASSERT_EQ(Sh("head -c " + std::string(kSize) + " /dev/urandom >'" + File(name) + "'").status, 0);
  }
};

TEST_F(ConvertIntoTest, TargetsHoldingOtherDataReadAsTheSourceAfter) {
  Garbage("junk.raw");
  ASSERT_EQ(RunProgram({"/bin/cp", File("junk.raw"), File("junk.before")}).status, 0);
  // A root COW disk full of other data, and a child of one whose parent
  // holds it: the zeros of the source must be written over both.
  ASSERT_EQ(Disk({"convert", "-q", File("junk.raw"), File("root.cow")}).status, 0);
  ASSERT_EQ(Disk({"convert", "-q", File("junk.raw"), File("parent.cow")}).status, 0);
  ASSERT_EQ(Disk({"child", File("parent.cow"), File("child.cow")}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string target, format;
  };
  for (const Case& k : std::vector<Case>{
           {{"-O", "raw", File("src.cow")}, File("junk.raw"), "raw"},
           {{"-O", "cow", File("src.raw")}, File("root.cow"), "cow"},
           {{"-f", "cow", "-O", "cow", File("src.cow")}, File("child.cow"), "cow"},
           {{"-S", "0", "-O", "raw", File("src.cow")}, File("junk.raw"), "raw"},
       }) {
    SCOPED_TRACE(k.target + " from " + k.args.back());
    std::vector<std::string> args{"convert", "-q", "-n"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.push_back(k.target);
    const RunResult r = Disk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameAsSource(k.target, k.format));
  }
  // The parent of the child target kept its own data.
  ASSERT_EQ(Disk({"convert", "-q", File("parent.cow"), File("parent.raw")}).status, 0);
  EXPECT_EQ(RunProgram({"/usr/bin/cmp", "-s", File("parent.raw"), File("junk.before")}).status, 0);
}

TEST_F(ConvertIntoTest, TargetIsZeroWritesOnlyWhatTheSourceHolds) {
  // A target that does read as zeros ends up as the source...
  ASSERT_EQ(Sh("truncate -s " + std::string(kSize) + " '" + File("zero.raw") + "'").status, 0);
  RunResult r = Disk({"convert", "-q", "-n", "--target-is-zero", File("src.cow"), File("zero.raw")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SameAsSource(File("zero.raw"), "raw"));
  // ...and one that does not keeps its bytes where the source is zeros:
  // the word was taken, nothing was read or zeroed there.
  Garbage("junk.raw");
  ASSERT_EQ(Sh("cp '" + File("junk.raw") + "' '" + File("junk.before") + "'").status, 0);
  r = Disk({"convert", "-q", "-n", "--target-is-zero", File("src.cow"), File("junk.raw")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sh("cmp -s -n 12288 '" + File("junk.raw") + "' '" + File("junk.before") + "'").status, 0);
  EXPECT_EQ(Sh("cmp -s -i 12288 -n 8192 '" + File("junk.raw") + "' '" + File("src.raw") + "'").status, 0);
  EXPECT_EQ(Disk({"convert", "-q", "--target-is-zero", File("src.cow"), File("new.raw")}).status, 2)
      << "--target-is-zero needs -n";
}

TEST_F(ConvertIntoTest, RefusedTargetsStayAsTheyWere) {
  Garbage("junk.raw");
  ASSERT_EQ(Sh("head -c 1M /dev/urandom >'" + File("small.raw") + "'").status, 0);
  ASSERT_EQ(Disk({"create", "-q", File("small.cow"), "1M"}).status, 0);
  ASSERT_EQ(Disk({"child", File("src.cow"), File("own.cow")}).status, 0);
  ASSERT_EQ(Sh("cp '" + File("junk.raw") + "' '" + File("junk.before") + "'").status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a part of the reason
  };
  for (const Case& k : std::vector<Case>{
           {{File("src.cow"), File("small.raw")}, "must have the source's size"},
           {{"-O", "cow", File("src.raw"), File("small.cow")}, "must have the source's size"},
           {{"-O", "cow", File("src.raw"), File("none.cow")}, "none.cow"},
           {{"-f", "cow", "-O", "cow", File("own.cow"), File("src.cow")}, "in use for reading"},
       }) {
    SCOPED_TRACE(k.args.back());
    std::vector<std::string> args{"convert", "-q", "-n"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const RunResult r = Disk(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
  }
  // A raw target that a server holds is not written under it.
  const RunResult r = Sh("'" + std::string(PELNIX_DISK_BIN) + "' serve -f raw --run \"'" + std::string(PELNIX_DISK_BIN) +
                         "' convert -q -n '" + File("src.cow") + "' '" + File("junk.raw") + "'\" '" + File("junk.raw") + "'");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("another process uses it"), std::string::npos) << r.err;
  EXPECT_EQ(Sh("cmp -s '" + File("junk.raw") + "' '" + File("junk.before") + "'").status, 0);
}

TEST_F(ConvertIntoTest, SparseSizeSetsWhatStaysAHole) {
  // Allocated bytes of the raw image made with -S SIZE (0: every byte).
  auto allocated = [&](const std::string& size) -> long long {
    const std::string out = File("s" + size + ".raw");
    const RunResult r = Disk({"convert", "-q", "-S", size, File("src.cow"), out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameAsSource(out, "raw"));
    struct stat st {};
    EXPECT_EQ(stat(out.c_str(), &st), 0);
    return static_cast<long long>(st.st_blocks) * 512;
  };
  // Data in two 4K blocks, a sector in a third, the last sector: 4 blocks
  // of 4K by default; with 1M units the first and the last megabyte's
  // units that hold data; with -S 0 all of it.
  EXPECT_LE(allocated("4K"), 64 * 1024);
  EXPECT_GE(allocated("1M"), 2 * 1024 * 1024);
  EXPECT_GE(allocated("0"), std::stoll(kSize) - 64 * 1024);
  for (const char* bad : {"3000", "256", "2M", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Disk({"convert", "-q", "-S", bad, File("src.cow"), File("bad.raw")}).status, 2);
  }
}

}  // namespace
