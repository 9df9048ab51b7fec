// pelnix-disk measure end to end: what it says a convert needs is the
// length of the file that convert (or copy) then makes, placed aligned or
// not as the setting says; into a raw image it says what qemu-img measure
// says of the same image, in the same words and keys.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::FileSize;
using testsupport::RunProgram;
using testsupport::RunResult;

RunResult Sh(const std::string& script) { return RunProgram({"/bin/sh", "-ec", script}); }

class MeasureTest : public testsupport::DiskToolFixture {
 protected:
  void SetUp() override {
    home_ = File("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_ + "/.pelnix").c_str(), 0700), 0);
  }
  RunResult Disk(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "HOME=" + home_, PELNIX_DISK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
  // "required size: N" and "fully allocated size: M" of `args`.
  void Measured(const std::vector<std::string>& args, uint64_t* required, uint64_t* full) {
    RunResult r = Disk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    unsigned long long a = 0, b = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "required size: %llu\nfully allocated size: %llu\n", &a, &b), 2) << r.out;
    *required = a;
    *full = b;
  }
  std::string home_;
};

// Raw images, each a shell script that writes it as $f, measured and
// converted with the placement on and off: the required size is the new
// file's length, and a disk that stores every grain is as long as the
// fully allocated size.
TEST_F(MeasureTest, RequiredSizeIsTheLengthOfTheConvertedFile) {
  struct Case {
    const char* what;
    const char* script;
    bool full;  // every grain holds data
  };
  const Case cases[] = {
      {"a hole", "truncate -s 10M $f", false},
      {"written zeros store nothing", "head -c 3M /dev/zero >$f", false},
      {"bytes in grains of three tables",
       "truncate -s 40M $f; for o in 0 5000 70000 8400000 8400100 25000000 41943039; do "
       "printf z | dd of=$f bs=1 seek=$o conv=notrunc 2>/dev/null; done",
       false},
      {"every grain, the last sector part", "head -c 9000001 /dev/zero | tr '\\0' '\\377' >$f", true},
      {"every grain of several tables", "head -c 20M /dev/zero | tr '\\0' x >$f", true},
  };
  for (const char* setting : {"cowdisk.alignedPlacement = true\n", "cowdisk.alignedPlacement = false\n"}) {
    testsupport::WriteFile(home_ + "/.pelnix/config", setting);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + setting);
      const std::string raw = File("i.raw"), cow = File("i.cow");
      ASSERT_EQ(Sh("f='" + raw + "'; rm -f $f; " + c.script).status, 0);
      uint64_t required = 0, full = 0;
      Measured({"measure", raw}, &required, &full);
      ASSERT_EQ(Disk({"convert", "-q", "-y", raw, cow}).status, 0);
      EXPECT_EQ(required, static_cast<uint64_t>(FileSize(cow)));
      if (c.full) {
        EXPECT_EQ(required, full);
      } else {
        EXPECT_LT(required, full);
      }
      // Its COW disk, measured into a COW disk: the length of its copy.
      uint64_t again = 0, fullAgain = 0;
      Measured({"measure", "-O", "cow", cow}, &again, &fullAgain);
      EXPECT_EQ(again, required);
      EXPECT_EQ(fullAgain, full);
    }
  }
}

// A chain is measured whole: its copy is as long as measure says.
TEST_F(MeasureTest, ChainIsMeasuredAsItsCopy) {
  CowBuilder root = CowBuilder::Root(40, 16, 63);
  root.Store(0, std::string(512, 'p')).Store(20000, std::string(512, 'q'));
  root.WriteTo(File("root.cow"));
  CowBuilder child = CowBuilder::Child(File("root.cow"), root.capacity(), root.generation());
  child.Store(20000, std::string(512, '\0')).Store(30000, std::string(512, 'c'));
  child.WriteTo(File("child.cow"));
  uint64_t required = 0, full = 0;
  Measured({"measure", "-O", "cow", File("child.cow")}, &required, &full);
  ASSERT_EQ(Disk({"copy", "-q", File("child.cow"), File("copy.cow")}).status, 0);
  EXPECT_EQ(required, static_cast<uint64_t>(FileSize(File("copy.cow"))));
}

// Into a raw image (the default for a COW disk), both sizes are the disk's
// length, as qemu-img measure says of the raw image itself; the JSON has
// its keys.
TEST_F(MeasureTest, IntoARawImageAsQemuImgSaysIt) {
  const std::string raw = File("i.raw"), cow = File("i.cow");
  ASSERT_EQ(Sh("truncate -s 3096576 '" + raw + "'; printf z | dd of='" + raw +
               "' bs=1 seek=70000 conv=notrunc 2>/dev/null")
                .status,
            0);
  ASSERT_EQ(Disk({"convert", "-q", raw, cow}).status, 0);
  RunResult want = RunProgram({"/usr/bin/qemu-img", "measure", "-f", "raw", "-O", "raw", raw});
  ASSERT_EQ(want.status, 0) << want.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"measure", cow}, {"measure", "-O", "raw", cow}, {"measure", "-O", "raw", raw}}) {
    RunResult got = Disk(args);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.status, 0);
  }
  want = RunProgram({"/usr/bin/qemu-img", "measure", "--output=json", "-f", "raw", "-O", "raw", raw});
  RunResult got = Disk({"measure", "--json", cow});
  const std::string keys = "sorted(d.items())";
  EXPECT_EQ(testsupport::Json(got.out, keys), testsupport::Json(want.out, keys));
}

TEST_F(MeasureTest, RefusalsSayWhy) {
  testsupport::WriteFile(File("empty.raw"), "");
  testsupport::WriteFile(File("q.qcow2"), std::string("QFI\xfb", 4) + std::string(508, '\0'));
  struct Case {
    std::string file, errStart;
  };
  const Case cases[] = {
      {File("empty.raw"), "pelnix-disk: " + File("empty.raw") + ": Cannot measure a COW disk of "},
      {File("none"), "pelnix-disk: " + File("none") + ": Cannot "},
      {File("q.qcow2"), "pelnix-disk: " + File("q.qcow2") + ": Cannot read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = Disk({"measure", "-O", "cow", c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
  }
}

}  // namespace
