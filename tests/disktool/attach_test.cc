// pelnix-disk attach and detach refusals on a host without the device (the
// kernel's side is the VM test's, tests/vm/attach_scenarios.sh): a name
// that is no NBD device, a device that cannot be opened, a disk that does
// not open; each ends with status 1 and leaves no lock behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cow_builder.h"
#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Disk;
using testsupport::Names;
using testsupport::RunResult;

TEST(AttachRefusals, EndWithStatusOneAndNoLock) {
  testsupport::TempDir dir;
  testsupport::CowBuilder::Root(2, 16, 63).WriteTo(dir.File("d.cow"));
  // A device node name that no driver serves here: its number is far past
  // any nbds_max.
  const std::string absent = "/dev/nbd987654";
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"attach", dir.File("d.cow"), "/dev/sda"}, "/dev/sda is not a network block device (/dev/nbdN)\n"},
      {{"attach", dir.File("d.cow"), dir.File("nbd")}, "is not a network block device"},
      {{"attach", dir.File("d.cow"), absent}, "unable to open " + absent},
      {{"attach", "-r", dir.File("d.cow"), absent}, "unable to open " + absent},
      {{"attach", "--snapshot", dir.File("d.cow"), absent}, "unable to open " + absent},
      {{"attach", dir.File("none.cow"), absent}, "cannot attach " + dir.File("none.cow")},
      {{"attach", "--fork", dir.File("d.cow"), absent}, "unable to open " + absent},
      {{"detach", absent}, absent + " is not attached\n"},
      {{"detach", "/dev/null"}, "/dev/null is not an attached device (/dev/nbdN or /dev/ublkbN)\n"},
      {{"attach", "--ublk", dir.File("none.cow")}, "cannot attach " + dir.File("none.cow")},
      {{"attach", "--ublk", "-r", dir.File("none.cow")}, "cannot attach " + dir.File("none.cow")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = Disk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"d.cow"});
  }
}

}  // namespace
