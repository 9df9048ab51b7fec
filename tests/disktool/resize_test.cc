// pelnix-disk resize end to end, against qemu-img resize of the raw image
// of the same disk: the resized disk reads as the resized raw image, says
// the same virtual size, and refuses what qemu-img refuses (a shrink
// without --shrink) with the same status; data past a new end is never
// dropped; limits, a child and a disk in use are refused and change
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/disklib/cow_ops_test_util.h"
#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::Disk;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;

RunResult Sh(const std::string& script) { return RunProgram({"/bin/sh", "-ec", script}); }

class ResizeTest : public testsupport::DiskToolFixture {
 protected:
  // raw: 10 MiB with bytes near its start, at a grain boundary and in its
  // last sector; its COW disk d.cow, with the setting's placement.
  void Make(uint64_t size, const std::vector<uint64_t>& at) {
    std::string script = "f='" + File("d.raw") + "'; rm -f \"$f\"; truncate -s " + std::to_string(size) + " \"$f\"\n";
    for (uint64_t o : at) script += "printf xyz | dd of=\"$f\" bs=1 seek=" + std::to_string(o) + " conv=notrunc 2>/dev/null\n";
    ASSERT_EQ(Sh(script).status, 0);
    ASSERT_EQ(Disk({"convert", "-q", "-y", File("d.raw"), File("d.cow")}).status, 0);
  }
  std::string VirtualSize(const RunResult& info) {
    const size_t at = info.out.find("virtual size: ");
    return at == std::string::npos ? "" : info.out.substr(at, info.out.find('\n', at) - at);
  }
};

TEST_F(ResizeTest, ReadsAsTheRawImageQemuImgResized) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string size;
    int status;
  };
  const Case cases[] = {
      {"grown to a size", {}, "3G", 0},
      {"grown by a size", {}, "+1M", 0},
      {"grown by a part sector", {}, "+1000", 0},
      {"to its own size", {}, "10M", 0},
      {"shrunk without --shrink", {}, "-1M", 1},
      {"shrunk past nothing stored", {"--shrink"}, "-2M", 0},
      {"shrunk to a size", {"--shrink"}, "9M", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(10485760, {5000, 16384, 4000000});
    const std::string before = ReadFile(File("d.cow"));
    std::vector<std::string> qemu{"/usr/bin/qemu-img", "resize", "-q", "-f", "raw"};
    qemu.insert(qemu.end(), c.options.begin(), c.options.end());
    qemu.push_back(File("d.raw"));
    qemu.push_back(c.size);
    if (c.size[0] == '-') qemu.insert(qemu.end() - 1, "--");
    const RunResult want = RunProgram(qemu);
    ASSERT_EQ(want.status, c.status) << want.err;
    std::vector<std::string> args{"resize"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(File("d.cow"));
    args.push_back(c.size);
    const RunResult got = Disk(args);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, "");
    if (c.status != 0) {
      EXPECT_TRUE(ReadFile(File("d.cow")) == before);
      continue;
    }
    EXPECT_EQ(got.err, "");
    // A raw image of a part sector is padded to a whole one here.
    ASSERT_EQ(Sh("f='" + File("d.raw") + "'; truncate -s $(( ($(stat -c %s \"$f\") + 511) / 512 * 512 )) \"$f\"").status,
              0);
    EXPECT_EQ(Disk({"compare", "-s", File("d.cow"), File("d.cow")}).status, 0);
    const RunResult same = Disk({"compare", File("d.cow"), File("d.raw")});
    EXPECT_EQ(same.out, "Images are identical.\n") << same.err;
    EXPECT_EQ(VirtualSize(Disk({"info", File("d.cow")})),
              VirtualSize(RunProgram({"/usr/bin/qemu-img", "info", "-f", "raw", File("d.raw")})));
    const RunResult check = Disk({"check", File("d.cow")});
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

// A shrink that would drop stored data is refused whole, and a disk grown
// after a shrink reads zeros where its old end held data.
TEST_F(ResizeTest, DataPastTheNewEndIsNeverDropped) {
  Make(10485760, {5000, 10485000});
  const std::string before = ReadFile(File("d.cow"));
  RunResult r = Disk({"resize", "--shrink", File("d.cow"), "10000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelnix-disk: " + File("d.cow") + ": Cannot shrink " + File("d.cow") +
                       " to 10000384 bytes: " + File("d.cow") + " stores data past that end (at byte 10485000).\n");
  EXPECT_TRUE(ReadFile(File("d.cow")) == before);
  // Bytes a file holds past its disk's end, in the grain that holds the
  // end, read as zeros once the disk is grown over them.
  CowBuilder::Root(1, 1, 40).Store(32, std::string(32 * 512, 'j')).WriteTo(File("odd.cow"));
  r = Disk({"resize", File("odd.cow"), "32K"});
  ASSERT_EQ(r.status, 0) << r.err;
  testsupport::WriteFile(File("odd.raw"), std::string(32 * 512, '\0') + std::string(8 * 512, 'j') +
                                              std::string(24 * 512, '\0'));
  r = Disk({"compare", File("odd.cow"), File("odd.raw")});
  EXPECT_EQ(r.out, "Images are identical.\n");
}

TEST_F(ResizeTest, RefusalsChangeNothing) {
  Make(10485760, {5000});
  ASSERT_EQ(Disk({"child", File("d.cow"), File("child.cow")}).status, 0);
  testsupport::CowImage bad = CowBuilder::Root(20, 16, 64).Store(0, std::string(512, 'x')).Build();
  bad.Put32(bad.GrainEntryOffset(0), 0x00ffffff);  // a grain past the end of the file
  bad.WriteTo(File("bad.cow"));
  testsupport::WriteFile(File("text"), "no disk\n");
  const std::string before = ReadFile(File("d.cow")), child = ReadFile(File("child.cow"));
  const std::string d = File("d.cow");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"resize", d, "3T"}, 1, "pelnix-disk: " + d + ": 3T makes more than the largest disk, 4293916896 sectors "
                               "(2198485450752 bytes)\n"},
      {{"resize", "--compat", d, "2G"}, 1, "pelnix-disk: " + d + ": 2G makes more than the largest disk older "
                                           "readers of the format take, 4193025 sectors (2146828800 bytes)\n"},
      {{"resize", "--shrink", d, "-10M"}, 1, "pelnix-disk: " + d + ": -10M is not less than the disk's 10485760 bytes\n"},
      {{"resize", d, "0"}, 1, "pelnix-disk: " + d + ": a disk of 0 bytes is refused\n"},
      {{"resize", d, "ten"}, 2, "pelnix-disk: resize: not a SIZE: ten\nUsage: pelnix-disk resize [--shrink] "
                                "[--compat] DISK SIZE\nTry 'pelnix-disk resize --help' for more information.\n"},
      {{"resize", File("bad.cow"), "20M"}, 1,
       "pelnix-disk: " + File("bad.cow") + ": Cannot resize " + File("bad.cow") +
           ": its header or tables are damaged (pelnix-disk check " + File("bad.cow") + " says how).\n"},
      {{"resize", File("text"), "20M"}, 1, "pelnix-disk: " + File("text") + ": \"" + File("text") +
                                               "\" is not a recognized disk type.\n"},
      {{"resize", "--shrink", File("child.cow"), "4000"}, 1,
       "pelnix-disk: " + File("child.cow") + ": Cannot shrink " + File("child.cow") + " to 4096 bytes: " + d +
           " stores data past that end (at byte 5000).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    const RunResult r = Disk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "held for writing" : "held for reading");
    cowops::LockHolder holder(d, writer);
    ASSERT_TRUE(holder.held());
    for (const std::string& top : {d, File("child.cow")}) {
      const RunResult r = Disk({"resize", top, "20M"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(" by process " + std::to_string(holder.pid())), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(ReadFile(d) == before);
  EXPECT_TRUE(ReadFile(File("child.cow")) == child);
}

// A chain given by its top is resized whole, from its root up; a resize
// cut off between its files (here: its root resized alone) leaves a chain
// that does not open, and the same resize of its top finishes it.
TEST_F(ResizeTest, ChainIsResizedWholeAndACutOffResizeIsFinished) {
  Make(10485760, {5000, 4000000});
  const std::string root = File("d.cow"), child = File("c.cow"), raw = File("d.raw");
  ASSERT_EQ(Disk({"child", root, child}).status, 0);
  const RunResult info = Disk({"info", "--json", root});
  CowBuilder::Child(root, 20480, static_cast<uint32_t>(std::stoul(testsupport::Json(info.out, "d['generation']"))))
      .Store(100, std::string(512, 'c'))
      .WriteTo(child);
  ASSERT_EQ(Sh("f='" + raw + "'; head -c 512 /dev/zero | tr '\\0' c | dd of=\"$f\" bs=512 seek=100 conv=notrunc "
               "2>/dev/null; truncate -s 30M \"$f\"").status,
            0);
  ASSERT_EQ(Disk({"compare", child, raw}).out, "Warning: Image size mismatch!\nImages are identical.\n");
  for (const char* what : {"whole", "cut off"}) {
    SCOPED_TRACE(what);
    const std::string size = std::string(what) == "whole" ? "20M" : "30M";
    if (std::string(what) == "cut off") {
      ASSERT_EQ(Disk({"resize", root, size}).status, 0);
      EXPECT_EQ(Disk({"info", child}).status, 1);
    }
    RunResult r = Disk({"resize", child, size});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& f : {root, child}) {
      r = Disk({"check", f});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(testsupport::Json(Disk({"info", "--json", f}).out, "d['virtual-size'] >> 20"), size.substr(0, 2));
    }
    ASSERT_EQ(Sh("truncate -s " + size + " '" + raw + "'").status, 0);
    EXPECT_EQ(Disk({"compare", child, raw}).out, "Images are identical.\n");
  }
}

}  // namespace
