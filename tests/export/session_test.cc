// Sessions of the export core over loopback TCP connections: two sessions
// serve one export in one process at once, each with its own state; with a
// server's failure policy and errno replies, a failed disk write is an
// error reply carrying its errno, nothing is asked and the session goes on.
#include "export/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "disklib/disk_failure.h"
#include "export/export.h"
#include "export/transport.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/nbd_test_client.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::g_recorder;
using testsupport::NbdTestClient;

constexpr uint32_t kSector = 512;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A session per connection, each in a thread of its own, over one export.
class Sessions {
 public:
  explicit Sessions(Export* ex) : ex_(ex), listen_(testsupport::ListenOnLoopback(&port_)) {}
  ~Sessions() {
    for (NbdTestClient& c : clients_) c.Close();
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  // Connects a client and starts its session; the client is borrowed.
  NbdTestClient* Connect() {
    clients_.emplace_back(port_);
    const int fd = ::accept(listen_.get(), nullptr, nullptr);
    if (fd < 0) return nullptr;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      Transport transport(fd);
      ExportSession(ex_, &transport).Serve();
      ::shutdown(fd, SHUT_RDWR);  // the client sees the end
    });
    return &clients_.back();
  }

 private:
  Export* ex_;
  uint16_t port_ = 0;
  UniqueFd listen_;
  std::deque<NbdTestClient> clients_;  // a deque: handed-out clients stay where they are
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

class SessionTest : public cowtest::DiskFileTest {};

// What one session writes the other reads at once, through copies and the
// splice paths; one session's disconnect leaves the other serving.
TEST_F(SessionTest, TwoSessionsServeOneExport) {
  DiskHandle* disk = OpenDisk(true);
  ASSERT_NE(disk, nullptr);
  ExportSettings settings;
  settings.sendfileReads = true;  // every reply of 32 KiB from the files
  Export ex(disk, Extent{100, 20000}, false, settings, true);
  std::vector<uint8_t> got;
  {
    Sessions sessions(&ex);
    NbdTestClient* a = sessions.Connect();
    NbdTestClient* b = sessions.Connect();
    ASSERT_TRUE(a != nullptr && b != nullptr && a->connected() && b->connected());
    for (uint32_t round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const uint64_t at = uint64_t{round} * 64 * kSector;
      const auto mine = Bytes(testsupport::PatternSectors(static_cast<uint8_t>(10 + round), 0, 64));
      const auto theirs = Bytes(testsupport::PatternSectors(static_cast<uint8_t>(20 + round), 0, 8));
      EXPECT_EQ(a->Write(at, mine), 0);
      EXPECT_EQ(b->Read(at, 64 * kSector, &got), 0);
      EXPECT_TRUE(got == mine);
      EXPECT_EQ(b->Write(at, theirs), 0);
      EXPECT_EQ(a->Read(at, 8 * kSector, &got), 0);
      EXPECT_TRUE(got == theirs);
      EXPECT_EQ(a->Write(at, mine), 0);  // a rewrite in place, spliced
      EXPECT_EQ(b->Flush(), 0);
      EXPECT_EQ(b->Read(at, 64 * kSector, &got), 0);
      EXPECT_TRUE(got == mine);
    }
    // The extent starts at disk sector 100: the disk's own sector 100 is
    // the export's first.
    std::string direct(kSector, '\0');
    ASSERT_EQ(disk->read(disk, 100, 1, direct.data()), 0);
    EXPECT_EQ(direct, testsupport::PatternSectors(10, 0, 1));
    EXPECT_TRUE(a->SendRequest(testsupport::kNbdCmdDisconnect, 1, 0, 0));
    EXPECT_TRUE(a->SeesEndOfStream());
    EXPECT_EQ(b->Read(0, kSector, &got), 0);
  }
  EXPECT_TRUE(g_recorder.questions.empty());
}

// With the give-up policy and errno replies: a full file system is an
// ENOSPC reply, a write to a read-only export EPERM, a request out of range
// EINVAL; nothing is asked, reads go on, and once a write was given up on
// the disk takes no more writes and no flush succeeds (EIO).
TEST_F(SessionTest, ServerPolicyAnswersErrorsAndGoesOn) {
  Disk_SetFailurePolicy(Disk_FailGiveUp);
  DiskHandle* disk = OpenDisk(true);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->write(disk, 5000, 1, std::string(kSector, 'g').data()), 0);  // the generation renewed
  ExportSettings settings;
  settings.errnoReplies = true;
  Export ex(disk, Extent_OfDisk(disk), false, settings, true);
  static int fails;
  fails = 0;
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.pwrite)>> full(
      g_sys.pwrite, [](int fd, const void* buf, size_t count, off_t offset) -> ssize_t {
        if (fails > 0) {
          --fails;
          errno = ENOSPC;
          return -1;
        }
        return Syscall_Defaults().pwrite(fd, buf, count, offset);
      });
  std::vector<uint8_t> got;
  testing::internal::CaptureStderr();
  {
    Sessions sessions(&ex);
    NbdTestClient* c = sessions.Connect();
    ASSERT_TRUE(c != nullptr && c->connected());
    fails = 1;
    EXPECT_EQ(c->Write(64 * 1024 * kSector, std::vector<uint8_t>(8 * kSector, 'x')), ENOSPC);
    EXPECT_EQ(c->Read(0, 8 * kSector, &got), 0);
    EXPECT_TRUE(got == Bytes(testsupport::PatternSectors(1, 0, 8)));
    EXPECT_EQ(c->Write(0, std::vector<uint8_t>(kSector, 'y')), EIO);
    EXPECT_EQ(c->Read(uint64_t{disk->capacity} * kSector, kSector, &got), EINVAL);
    EXPECT_EQ(c->Flush(), EIO);  // what was acknowledged may not all be stable
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Sent an error reply to a failed disk write: Operation on file"), std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("(write: No space left on device)"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("takes no more writes"), std::string::npos) << warnings;
  EXPECT_TRUE(g_recorder.questions.empty());

  // Read-only: EPERM, the data dropped and the stream in step.
  DiskHandle* reader = OpenDisk(false);
  ASSERT_NE(reader, nullptr);
  Export ro(reader, Extent_OfDisk(reader), true, settings, true);
  testing::internal::CaptureStderr();
  {
    Sessions sessions(&ro);
    NbdTestClient* c = sessions.Connect();
    ASSERT_TRUE(c != nullptr && c->connected());
    EXPECT_EQ(c->Write(0, std::vector<uint8_t>(kSector, 'z')), EPERM);
    EXPECT_EQ(c->Read(0, kSector, &got), 0);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
