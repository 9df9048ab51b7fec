// Lock base names of files whose names are too long to take the lock
// files' suffixes: shortened the same way every time, apart for different
// names, and only where they must be.
#include <gtest/gtest.h>

#include <string>

#include "host/hostposix.h"
#include "tests/host/host_test_support.h"

namespace {

using testsupport::WriteFile;

class LockBaseNameTest : public hosttest::HostTest {
 protected:
  std::string Base(const std::string& name) {
    WriteFile(File(name), "");
    char out[1000];
    EXPECT_TRUE(HostPosix_LockBaseName(File(name).c_str(), out, sizeof out)) << name.size();
    return out;
  }
};

TEST_F(LockBaseNameTest, NamesTooLongForTheSuffixesAreShortened) {
  // Up to 245 bytes a name is its own base, as every name always was.
  for (size_t length : {1u, 200u, 245u}) {
    const std::string name(length, 'a');
    EXPECT_EQ(Base(name), File(name)) << length;
  }
  // Longer ones keep 160 bytes and a hash: every lock file name then fits.
  for (size_t length : {246u, 255u}) {
    const std::string name(length, 'b');
    const std::string base = Base(name);
    const std::string last = base.substr(Dir().size() + 1);
    EXPECT_EQ(last.size(), 177u) << length;
    EXPECT_EQ(last.substr(0, 161), std::string(160, 'b') + "~") << length;
    EXPECT_EQ(Base(name), base) << length;  // the same every time
    EXPECT_LE(last.size() + std::string(".t0000000.").size() + 64, 255u);
  }
  // Names alike in their first 160 bytes lock apart.
  EXPECT_NE(Base(std::string(250, 'c') + "1"), Base(std::string(250, 'c') + "2"));
}

}  // namespace
