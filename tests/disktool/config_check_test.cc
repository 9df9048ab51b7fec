// pelnix-disk on the configuration files it reads: a boolean that is none,
// or a name no tool reads, is warned about once with its file and line; an
// error of a file is one line naming the file and line. HOME is a folder of
// the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/disk_tool.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Disk;
using testsupport::RunResult;

TEST(DiskToolConfigCheck, WarnsOnceOfBadBooleansAndUnknownNames) {
  struct Case {
    const char* what;
    std::string config;
    std::string included;  // the file "other" beside it
    std::vector<std::string> err;  // lines after "pelnix-disk: CONFIG"
  } cases[] = {
      {"a boolean that is none", "hints.hideAll = maybe\n", "",
       {": line 1: warning: hints.hideAll = maybe is not a boolean (true or false, yes or no, on or off); it counts "
        "as false"}},
      // create takes the lock this setting turns off: the query that meets
      // it adds nothing.
      {"one the command reads", "# locks\n\ndisk.locking = maybe\n", "",
       {": line 3: warning: disk.locking = maybe is not a boolean (true or false, yes or no, on or off); it counts "
        "as false"}},
      {"a number that is none", "host.FSSupportLocking2 = many\n", "",
       {": line 1: warning: host.FSSupportLocking2 = many is not a whole number"}},
      {"a misspelt name", "disk.lockin = no\n", "",
       {": line 1: warning: unknown setting disk.lockin (did you mean disk.locking?); it is ignored"}},
      {"an unknown name of a known section", "export.flsh = yes\nhints.showAll = yes\n", "",
       {": line 1: warning: unknown setting export.flsh (did you mean export.flush?); it is ignored",
        ": line 2: warning: unknown setting hints.showAll; it is ignored"}},
      {"in an included file", "include other\n", "host.useFlok = no\n",
       {": a file it includes: warning: unknown setting host.useFlok (did you mean host.useFlock?); it is ignored"}},
      {"every known kind", 
       "Disk.Locking = yes\nexport.flush = off\nexport.sendfile = 0\nhint.cowdisk.nfsmounted = n\n"
       "hints.hideAll = true\nhost.FSSupportLocking1 = 0\nmsg.disktool.committed = \"%s was committed into %s.\\n\"\n"
       "tmpDirectory = /tmp\nfoo.bar = 1\n",
       "", {}},
      {"a line of the file in error", "msg.x = \"a\"\nmsg.x = \"b\"\n", "",
       {": line 2: Variable `msg.x' is already defined"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir home;
    ASSERT_EQ(::mkdir(home.File(".pelnix").c_str(), 0700), 0);
    const std::string config = home.File(".pelnix/config");
    testsupport::WriteFile(config, c.config);
    if (!c.included.empty()) testsupport::WriteFile(home.File(".pelnix/other"), c.included);
    testsupport::ScopedHome scoped(home.path());
    RunResult r = Disk({"create", home.File("d.cow"), "1M"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    for (const std::string& line : c.err) want += "pelnix-disk: " + config + line + "\n";
    EXPECT_EQ(r.err, want);
  }
}

}  // namespace

namespace {

// A configuration file that cannot be read is one line about the
// configuration, whatever the command works on.
TEST(DiskToolConfigCheck, AFileThatCannotBeReadIsOneLine) {
  testsupport::TempDir home;
  ASSERT_EQ(::mkdir(home.File(".pelnix").c_str(), 0700), 0);
  const std::string config = home.File(".pelnix/config");
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  testsupport::ScopedHome scoped(home.path());
  RunResult r = Disk({"create", home.File("d.cow"), "1M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "pelnix-disk: configuration: File " + config + " is a directory\n");
}

}  // namespace
