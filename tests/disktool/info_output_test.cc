// info's sizes as qemu-img info prints them, checked against qemu-img info
// of the raw image of the same size; --output=json|human as qemu-img
// spells --json, on every subcommand that prints JSON.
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

class InfoOutputTest : public testsupport::DiskToolFixture {};

// The line of `text` that starts with `start`, or "" when none does.
std::string LineOf(const std::string& text, const std::string& start) {
  const size_t at = text.find(start);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(InfoOutputTest, VirtualSizeReadsAsQemuImgPrintsIt) {
  // Around each unit's change at 1000 of the one below, and far up.
  const uint64_t sizes[] = {512,         1024,           511488,         512000,         1023488,
                            1024000,     10485760,       1048064000,     1610612736,     1072693248000,
                            uint64_t{4293916896} * 512};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string raw = File("i.raw"), cow = File("i.cow");
    ASSERT_EQ(RunProgram({"/usr/bin/truncate", "-s", std::to_string(size), raw}).status, 0);
    ASSERT_EQ(Disk({"convert", "-q", "-y", raw, cow}).status, 0);
    const RunResult want = RunProgram({"/usr/bin/qemu-img", "info", "-f", "raw", raw});
    ASSERT_EQ(want.status, 0) << want.err;
    const RunResult got = Disk({"info", cow});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(LineOf(got.out, "virtual size: "), LineOf(want.out, "virtual size: "));
    ASSERT_EQ(::unlink(raw.c_str()), 0);
  }
}

// disk size is the bytes the file takes, in the same form.
TEST_F(InfoOutputTest, DiskSizeInTheSameForm) {
  CowBuilder root = CowBuilder::Root(20, 16, 63);
  root.Store(0, std::string(512, 'x'));
  root.WriteTo(File("root.cow"));
  const RunResult got = Disk({"info", "--backing-chain", File("root.cow")});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::string json = Disk({"info", "--output=json", File("root.cow")}).out;
  const std::string kib = testsupport::Json(json, "'%g KiB' % (d['actual-size'] / 1024)");
  EXPECT_EQ(LineOf(got.out, "disk size: "), "disk size: " + kib);
}

// --output=json prints what --json prints, --output=human (and the last
// of them given) what no option prints; other values are usage errors.
TEST_F(InfoOutputTest, OutputJsonOrHumanWhereverJsonIsTaken) {
  CowBuilder root = CowBuilder::Root(20, 16, 63);
  root.Store(0, std::string(512, 'x'));
  root.WriteTo(File("root.cow"));
  for (const char* sub : {"info", "map", "check", "partitions", "measure"}) {
    SCOPED_TRACE(sub);
    const std::string disk = File("root.cow");
    const RunResult json = Disk({sub, "--json", disk});
    const RunResult human = Disk({sub, disk});
    const struct {
      std::vector<std::string> options;
      const RunResult& want;
    } cases[] = {
        {{"--output=json"}, json},
        {{"--output", "json"}, json},
        {{"--output=human"}, human},
        {{"--json", "--output=human"}, human},
        {{"--output=human", "--json"}, json},
    };
    for (const auto& c : cases) {
      std::vector<std::string> args{sub};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(disk);
      const RunResult r = Disk(args);
      EXPECT_EQ(r.out, c.want.out) << c.options[0];
      EXPECT_EQ(r.status, c.want.status);
    }
    const RunResult bad = Disk({sub, "--output=xml", disk});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind(std::string("pelnix-disk: ") + sub + ": --output takes json or human, not: xml\n", 0), 0u)
        << bad.err;
  }
}

}  // namespace
