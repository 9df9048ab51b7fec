// pelnix-mapper on the configuration, end to end: HOME is a temporary
// folder, and the test build's copy of the tool reads its host defaults and
// site file from temporary folders too.
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/hostposix.h"
#include "tests/config/config_test_util.h"
#include "tests/support/cow_builder.h"

namespace {

using testsupport::CowBuilder;
using testsupport::RunProgram;
using testsupport::RunResult;

const std::string kBin = PELNIX_MAPPER_TESTPATHS_BIN;

class MapperConfigTest : public configtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    setenv("PELNIX_TEST_HOST_CONFIG", HostFile().c_str(), 1);
    setenv("PELNIX_TEST_LIBDIR", Tmp("lib").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PELNIX_TEST_HOST_CONFIG");
    unsetenv("PELNIX_TEST_LIBDIR");
    ConfigTest::TearDown();
  }
  // A root disk whose file size is no whole number of sectors, which the
  // open reports with the warning "msg.cowdisk.badFileLen".
  std::string OddSizedDisk() {
    std::string name = Tmp("odd.cow");
    CowBuilder::Root(100, 16, 63).WriteTo(name);
    std::ofstream(name, std::ios::app) << "xyz";
    return name;
  }
};

TEST_F(MapperConfigTest, ReplacedMessageTextShowsInPlaceOfTheBuiltInOne) {
  std::string disk = OddSizedDisk();
  RunResult builtin = RunProgram({kBin, "-q", "-p", disk});
  EXPECT_NE(builtin.err.find("Warning:\nBad file size ("), std::string::npos) << builtin.err;

  Put(Home(".pelnix/config"), "msg.cowdisk.badFileLen = \"Odd size %d of %s!\"\n");
  RunResult r = RunProgram({kBin, "-q", "-p", disk});
  EXPECT_EQ(r.status, builtin.status);
  EXPECT_EQ(r.err.find("Bad file size"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning:\nOdd size "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of " + disk + "!\n"), std::string::npos) << r.err;

  // From the host defaults and from the site file alike; the user's file
  // wins over both, the host's over the site's.
  std::remove(Home(".pelnix/config").c_str());
  Put(SiteFile(), "msg.msg.warning = SiteWarning\nmsg.cowdisk.badFileLen = \"Site %d %s\"\n");
  Put(HostFile(), "msg.cowdisk.badFileLen = \"Host %d %s\"\n");
  r = RunProgram({kBin, "-q", "-p", disk});
  EXPECT_NE(r.err.find("SiteWarning:\nHost "), std::string::npos) << r.err;
}

TEST_F(MapperConfigTest, AConfigurationErrorIsReportedWithFileAndLine) {
  std::string disk = OddSizedDisk();
  Put(Home(".pelnix/config"), "# fine\nmsg.x = 1\nthis is wrong\nmsg.y = 2\n");
  RunResult r = RunProgram({kBin, "-q", "-p", disk});
  EXPECT_NE(r.err.find("Error:\nDictionary Error\nFile: " + Home(".pelnix/config") + "   Line: 3\nMalformed assignment\n"),
            std::string::npos)
      << r.err;

  Put(Home(".pelnix/config"), "include " + Tmp("inc") + "\n");
  Put(Tmp("inc"), "ok = 1\nok = 2\n");
  r = RunProgram({kBin, "-q", "-p", disk});
  EXPECT_NE(r.err.find("File: " + Tmp("inc") + "   Line: 2\nVariable `ok' is already defined\n"), std::string::npos)
      << r.err;
}

TEST_F(MapperConfigTest, AHintAnsweredNotToShowAgainIsSavedAndNotShownInTheNextRun) {
  std::string disk = Tmp("locked.cow");
  CowBuilder::Root(100, 16, 63).WriteTo(disk);
  // This process holds the writer lock: the tool's reader lock is refused
  // with the hint "hint.disklib.islocked".
  char base[1000];
  ASSERT_EQ(HostPosix_Lock(disk.c_str(), 0, base, sizeof base), 1);
  const std::string hintStart = "Pelnix hint:\n\nOpening disk " + disk + " failed because it is locked by other VMs.";

  RunResult first = RunProgram({kBin, "-q", "-p", disk}, "0\ny\n");
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out.find(hintStart), 0u) << first.out;
  EXPECT_NE(first.out.find("0) OK\n\nPlease choose a number [0-0]: \nDo you refuse to ever see that hint again? [y/n]: "),
            std::string::npos)
      << first.out;
  EXPECT_EQ(testsupport::ReadFile(Home(".pelnix/preferences")), "hint.disklib.islocked = FALSE\n");

  RunResult second = RunProgram({kBin, "-q", "-p", disk});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out.find("Pelnix hint:"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("Unable to open the virtual hard disk " + disk), std::string::npos) << second.err;

  // With the hint shown again: input ending before the refusal question
  // records nothing; a refusal keeps the file's own lines.
  Put(Home(".pelnix/preferences"), "# mine\n");
  RunResult third = RunProgram({kBin, "-q", "-p", disk}, "0\n");
  EXPECT_NE(third.out.find(hintStart), std::string::npos) << third.out;
  EXPECT_EQ(testsupport::ReadFile(Home(".pelnix/preferences")), "# mine\n");
  RunResult fourth = RunProgram({kBin, "-q", "-p", disk}, "0\ny\n");
  EXPECT_EQ(testsupport::ReadFile(Home(".pelnix/preferences")), "# mine\n\nhint.disklib.islocked = FALSE\n");

  // "disk.locking" switched off in the user's file: the disk opens, and
  // its (empty) first sector is read.
  Put(Home(".pelnix/config"), "disk.locking = no\n");
  RunResult unlocked = RunProgram({kBin, "-q", "-p", disk});
  EXPECT_EQ(unlocked.err, "Invalid sector magic number\n");

  EXPECT_EQ(HostPosix_Unlock(disk.c_str(), 0, nullptr, 0), 1);
}

TEST_F(MapperConfigTest, TheProductBinaryIgnoresTheTestPaths) {
  std::string disk = OddSizedDisk();
  Put(HostFile(), "msg.cowdisk.badFileLen = \"Host %d %s\"\n");
  RunResult r = RunProgram({PELNIX_MAPPER_BIN, "-q", "-p", disk});
  EXPECT_EQ(r.err.find("Host "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Bad file size"), std::string::npos) << r.err;
}

}  // namespace
