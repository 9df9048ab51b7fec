// Fixture and helpers of the host tests: a fresh directory on a file
// system admitted for lock files, a recording message front end, the
// system-call table, the configuration and the host information reset
// around every test, and processes known to be alive or gone.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "msg/msg.h"
#include "tests/support/test_support.h"

namespace hosttest {

struct Posted {
  int severity;
  std::string id;
  std::string text;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The file `name` in the test's directory, which is named by its
  // canonical path (as lock base names are).
  std::string File(const std::string& name) const { return real_ + "/" + name; }
  const std::string& Dir() const { return real_; }

  // The directory's entries other than "." and "..", sorted.
  std::vector<std::string> Entries() const;

  // The posts seen so far, and their ids alone.
  const std::vector<Posted>& Posts() const;
  std::vector<std::string> PostedIds() const;

  // The pending message text.
  std::string Pending() const { return Msg_PendingText(); }

  // A process that exists for the rest of the test (a sleeping child).
  pid_t LivePid();

  testsupport::TempDir dir_;
  std::string real_;
  MsgCallbacks saved_{};
  std::vector<pid_t> children_;
};

// The helpers the host tests share with the others (tests/support): dead
// process ids, local lock-id lines, lock files written as a holder writes
// them, existence without following a link.
using testsupport::DeadPid;
using testsupport::Exists;
using testsupport::LocalLine;
using testsupport::WriteLockFile;

// A lock-id line with a host name ("%10d %s\n").
std::string RemoteLine(pid_t pid, const std::string& host);

// Gives `path` a modification time before the machine last booted, as a
// lock file left by a power cut has after the next boot.
void MarkWrittenBeforeBoot(const std::string& path);

// The file-system type number of `path`.
long FsType(const std::string& path);

}  // namespace hosttest
