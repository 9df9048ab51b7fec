// Where a file system cannot make unnamed files (no O_TMPFILE), new files
// are built under a short private name that carries the maker's process
// and host; a run removes what makers of this host that are gone left in
// the directory, and nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/disk_front.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

int g_namedPrivate = 0;  // private files made under a name

int OpenWithoutTmpfile(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const std::string name = path;
  if ((flags & O_CREAT) != 0 && name.find("/.pelnix-new-") != std::string::npos) ++g_namedPrivate;
  return Syscall_Defaults().open(path, flags, mode);
}

class PrivateFileTest : public CowOpsTest {
 protected:
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.open)>> open_{g_sys.open, OpenWithoutTmpfile};
};

std::string Node() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

TEST_F(PrivateFileTest, LeftoversOfDeadMakersOfThisHostAreRemoved) {
  const DiskCreateParams params{DISK_TYPE_COW, 0};
  CowBuilder::Root(4, 16, 63).Store(0, PatternSectors(1, 0, 32)).WriteTo(File("src.cow"));
  const std::string dead = std::to_string(testsupport::DeadPid());
  const std::string mine = std::to_string(::getpid());
  struct Planted {
    std::string name;
    bool stays;
  } planted[] = {
      {".pelnix-new-" + dead + "-1a-" + Node(), false},     // its maker is gone
      {".pelnix-new-" + mine + "-2b-" + Node(), true},      // its maker is at work
      {".pelnix-new-1-3c-" + Node(), true},                 // a live process's
      {".pelnix-new-" + dead + "-4d-elsewhere", true},      // another host's
      {".pelnix-new-" + dead + "-" + Node(), true},         // not a private name
      {"x.pelnix-new-" + dead + "-5e-" + Node(), true},     // nor this
  };
  struct Step {
    const char* what;
    std::function<bool()> run;
  } steps[] = {
      {"create", [&] { return Disk_Create(File("new.cow").c_str(), 4, 16, 63, &params); }},
      {"copy over a file", [&] { return Disk_Copy(File("new.cow").c_str(), File("src.cow").c_str(), &params); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const Planted& p : planted) testsupport::WriteFile(File(p.name), std::string(1 << 16, 'p'));
    g_namedPrivate = 0;
    g_recorder.questionAnswers = {0};  // Yes, overwrite
    ASSERT_TRUE(step.run()) << Pending();
    EXPECT_EQ(g_namedPrivate, 1);
    std::vector<std::string> want{"new.cow", "src.cow"};
    for (const Planted& p : planted) {
      if (p.stays) want.push_back(p.name);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testsupport::Names(dir_.path()), want);
    EXPECT_TRUE(cowops::Opens(File("new.cow")));
  }
}

}  // namespace
