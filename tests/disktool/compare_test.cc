// pelnix-disk compare end to end, against qemu-img compare: the same pair
// of disks as raw images for qemu-img and as COW disks (or one of each)
// for pelnix-disk give the same lines and exit status; a chain is read
// whole; failures have statuses of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::Disk;
using testsupport::RunProgram;
using testsupport::RunResult;

RunResult Sh(const std::string& script) { return RunProgram({"/bin/sh", "-ec", script}); }

constexpr uint64_t kDisk = 2 * 516096;  // two cylinders

// A raw image of `size` bytes, a hole but for the bytes `text` at each of
// `at` (or, with `dense`, all of it written).
struct RawImage {
  uint64_t size = kDisk;
  std::vector<uint64_t> at;
  std::string text = "x";
  bool dense = false;
};

void MakeRaw(const std::string& path, const RawImage& image) {
  std::string script = "rm -f '" + path + "'\n";
  script += image.dense ? "head -c " + std::to_string(image.size) + " /dev/zero >'" + path + "'\n"
                                   : "truncate -s " + std::to_string(image.size) + " '" + path + "'\n";
  for (uint64_t off : image.at) {
    script += "printf '" + image.text + "' | dd of='" + path + "' bs=1 seek=" + std::to_string(off) +
              " conv=notrunc 2>/dev/null\n";
  }
  RunResult r = Sh(script);
  ASSERT_EQ(r.status, 0) << r.err;
}

class CompareTest : public testsupport::DiskToolFixture {
 protected:
  // Makes NAME.raw and its COW disk NAME.cow.
  void Make(const std::string& name, const RawImage& image) {
    MakeRaw(File(name + ".raw"), image);
    RunResult r = Disk({"convert", "-q", "-y", "-O", "cow", File(name + ".raw"), File(name + ".cow")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// Each pair compared as qemu-img compares the raw images: by pelnix-disk
// as two COW disks, as a COW disk and a raw image either way round, and as
// two raw images. Strict cases compare the raw image A, which stores what
// it holds, with the COW disk B, which stores no all-zero grain, as
// qemu-img compares A with B's raw image made sparse.
TEST_F(CompareTest, SaysWhatQemuImgSaysOfTheSameImages) {
  struct Case {
    const char* what;
    RawImage a, b;
    bool strict;
  };
  const Case cases[] = {
      {"identical", {kDisk, {4096}}, {kDisk, {4096}}, false},
      {"one byte apart: its sector said", {kDisk, {70000}}, {kDisk, {}}, false},
      {"the first of two differences", {kDisk, {600000, 900000}}, {kDisk, {900000}}, false},
      {"a difference in the last sector", {kDisk, {}}, {kDisk, {kDisk - 1}}, false},
      {"the longer reads as zeros past the shorter", {kDisk, {512}}, {2 * kDisk, {512}}, false},
      {"the longer holds data past the shorter", {kDisk, {512}}, {2 * kDisk, {512, kDisk + 5000}}, false},
      {"the shorter differs before its end", {kDisk, {512, 8192}}, {2 * kDisk, {512}}, false},
      {"strict: the sizes differ", {kDisk, {}}, {2 * kDisk, {}}, true},
      {"strict: identical", {kDisk, {}}, {kDisk, {}}, true},
      {"strict: zeros stored on one side only", {kDisk, {}, "x", true}, {kDisk, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make("a", c.a);
    Make("b", c.b);
    std::vector<std::string> strict = c.strict ? std::vector<std::string>{"-s"} : std::vector<std::string>{};
    std::vector<std::string> qemu{"/usr/bin/qemu-img", "compare", "-f", "raw", "-F", "raw"};
    qemu.insert(qemu.end(), strict.begin(), strict.end());
    if (c.strict) {
      ASSERT_EQ(Sh("cp --sparse=always '" + File("b.raw") + "' '" + File("b.sparse") + "'").status, 0);
    }
    qemu.push_back(File("a.raw"));
    qemu.push_back(File(c.strict ? "b.sparse" : "b.raw"));
    const RunResult want = RunProgram(qemu);
    ASSERT_TRUE(want.status == 0 || want.status == 1) << want.err;
    std::vector<std::vector<std::string>> pairs = {{"a.raw", "b.cow"}};
    if (!c.strict) pairs.insert(pairs.end(), {{"a.cow", "b.cow"}, {"a.cow", "b.raw"}, {"a.raw", "b.raw"}});
    for (const auto& pair : pairs) {
      SCOPED_TRACE(pair[0] + " " + pair[1]);
      std::vector<std::string> args{"compare"};
      args.insert(args.end(), strict.begin(), strict.end());
      args.push_back(File(pair[0]));
      args.push_back(File(pair[1]));
      const RunResult got = Disk(args);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.err, "");
    }
  }
}

// A child reads its parent where it stores nothing: it compares equal to
// the raw image of what it reads, and unequal to its parent where it
// stores something else.
TEST_F(CompareTest, ChainIsReadWhole) {
  CowBuilder root = CowBuilder::Root(2, 16, 63);
  root.Store(0, std::string(512, 'p')).Store(100, std::string(512, 'q'));
  root.WriteTo(File("root.cow"));
  CowBuilder child = CowBuilder::Child(File("root.cow"), root.capacity(), root.generation());
  child.Store(100, std::string(512, 'c'));
  child.WriteTo(File("child.cow"));
  ASSERT_EQ(Sh("f='" + File("child.raw") + "'; truncate -s " + std::to_string(kDisk) +
               " \"$f\"; head -c 512 /dev/zero | tr '\\0' p | dd of=\"$f\" conv=notrunc 2>/dev/null;"
               " head -c 512 /dev/zero | tr '\\0' c | dd of=\"$f\" bs=512 seek=100 conv=notrunc 2>/dev/null")
                .status,
            0);
  RunResult r = Disk({"compare", File("child.cow"), File("child.raw")});
  EXPECT_EQ(r.out, "Images are identical.\n");
  EXPECT_EQ(r.status, 0);
  r = Disk({"compare", File("child.cow"), File("root.cow")});
  EXPECT_EQ(r.out, "Content mismatch at offset 51200!\n");
  EXPECT_EQ(r.status, 1);
}

// Failures end with the reason, said of the disk at fault, and a status
// of their own: 2 a disk that does not open, 3 damaged tables.
TEST_F(CompareTest, FailuresNameTheDiskAndHaveTheirStatus) {
  Make("a", {});
  CowBuilder bad = CowBuilder::Root(2, 16, 63);
  bad.Store(0, std::string(512, 'x'));
  testsupport::CowImage image = bad.Build();
  image.Put32(image.GrainEntryOffset(0), 0x7fffffff);  // a grain far past the end of the file
  image.WriteTo(File("bad.cow"));
  testsupport::WriteFile(File("q.qcow2"), std::string("QFI\xfb", 4) + std::string(508, '\0'));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{"compare", File("a.cow"), File("none")}, 2, "pelnix-disk: " + File("none") + ": Cannot open "},
      {{"compare", File("none"), File("a.cow")}, 2, "pelnix-disk: " + File("none") + ": Cannot open "},
      {{"compare", File("a.cow"), File("q.qcow2")}, 2, "pelnix-disk: " + File("q.qcow2") + ": Cannot read "},
      {{"compare", File("a.cow"), dir_.path()}, 2, "pelnix-disk: " + dir_.path() + ": Cannot read "},
      {{"compare", File("a.cow"), File("bad.cow")}, 3, "pelnix-disk: " + File("bad.cow") + ": "},
      {{"compare", File("a.cow")}, 2, "pelnix-disk: compare: B is missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = Disk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
  }
}

}  // namespace
