// pelnix-mapper on the configuration, end to end: HOME is a temporary
// folder, and the test build's copy of the tool reads its host defaults and
// site file from temporary folders too.
#include <cstdlib>
#include <fstream>
#include <string>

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

TEST_F(MapperConfigTest, TheProductBinaryIgnoresTheTestPaths) {
  std::string disk = OddSizedDisk();
  Put(HostFile(), "msg.cowdisk.badFileLen = \"Host %d %s\"\n");
  RunResult r = RunProgram({PELNIX_MAPPER_BIN, "-q", "-p", disk});
  EXPECT_EQ(r.err.find("Host "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Bad file size"), std::string::npos) << r.err;
}

}  // namespace
