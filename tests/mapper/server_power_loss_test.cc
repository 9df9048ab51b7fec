// Power losses under disks served by the request server: seeded streams of
// writes, FUA writes and flushes sent over a socket pair to a server in a
// thread, on a COW root and on a child over a parent full of data, the
// power cut before a random write or sync of the files
// (testsupport::PowerLossFiles). Afterwards every sector reads as the last
// flush or FUA write that was answered before the cut left it, or as one
// of the writes after it; the files are sound. And what a killed server
// leaves: with export.flush off every answered write is in the files.
#include <endian.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "mapper/partition.h"
#include "mapper/server.h"
#include "msg/msg.h"
#include "platform/unique_fd.h"
#include "tests/support/cow_builder.h"
#include "tests/support/nbd_test_client.h"
#include "tests/support/power_loss.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::kNbdCmdFlagFua;
using testsupport::kNbdCmdFlush;
using testsupport::kNbdCmdWrite;
using testsupport::kNbdReplyMagic;
using testsupport::kNbdRequestMagic;
using testsupport::PatternSectors;

constexpr size_t kSector = 512;
constexpr uint32_t kCapacity = 9 * 16 * 32;  // sectors

// The client end of a socket pair: one request and its reply at a time.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}

  // Sends a request (and `data`); answers the reply's error field, or -1
  // when the exchange failed.
  int64_t Request(uint32_t type, uint64_t from, const std::string& data, uint32_t len) {
    uint8_t req[28];
    const uint32_t magic = htobe32(kNbdRequestMagic), beType = htobe32(type), beLen = htobe32(len);
    const uint64_t handle = htobe64(++handle_), beFrom = htobe64(from);
    std::memcpy(req, &magic, 4);
    std::memcpy(req + 4, &beType, 4);
    std::memcpy(req + 8, &handle, 8);
    std::memcpy(req + 16, &beFrom, 8);
    std::memcpy(req + 24, &beLen, 4);
    if (!Send(req, sizeof req) || !Send(data.data(), data.size())) return -1;
    uint8_t reply[16];
    if (!Recv(reply, sizeof reply)) return -1;
    uint32_t replyMagic, error;
    std::memcpy(&replyMagic, reply, 4);
    std::memcpy(&error, reply + 4, 4);
    if (be32toh(replyMagic) != kNbdReplyMagic || std::memcmp(reply + 8, &handle, 8) != 0) return -1;
    return be32toh(error);
  }

 private:
  bool Send(const void* buf, size_t n) {
    for (size_t at = 0; at < n;) {
      ssize_t k = ::send(fd_, static_cast<const char*>(buf) + at, n - at, MSG_NOSIGNAL);
      if (k <= 0) return false;
      at += static_cast<size_t>(k);
    }
    return true;
  }
  bool Recv(void* buf, size_t n) {
    for (size_t at = 0; at < n;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return false;  // a server that stopped answering
      ssize_t k = ::recv(fd_, static_cast<char*>(buf) + at, n - at, 0);
      if (k <= 0) return false;
      at += static_cast<size_t>(k);
    }
    return true;
  }

  int fd_;
  uint64_t handle_ = 0;
};

// A server in a thread, serving `disk` whole over a socket pair until the
// object goes.
class ServerThread {
 public:
  ServerThread(DiskHandle* disk, bool flushes) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server_.reset(sv[0]);
    client_.reset(sv[1]);
    part_.start = 0;
    part_.size = disk->capacity;
    ServerDataPaths paths{false, true, flushes};
    thread_ = std::thread([this, disk, paths] { ServeRequestsUsing(disk, server_.get(), &part_, false, paths); });
  }
  ~ServerThread() {
    ::shutdown(client_.get(), SHUT_RDWR);
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  Wire wire() const { return Wire(client_.get()); }

 private:
  UniqueFd server_, client_;
  PartitionRecord part_{};
  std::thread thread_;
};

// Rounds per test: a root and a child take four tests each, so that no test
// runs long (under the sanitizers a round is slow).
constexpr int kRounds = 150;

class ServerPowerLossTest : public ::testing::TestWithParam<std::tuple<bool, int>> {
 protected:
  void SetUp() override { Config_SetBool(false, "disk.locking"); }

  bool child() const { return std::get<0>(GetParam()); }
  int block() const { return std::get<1>(GetParam()); }
  std::string Target() const { return dir_.File(child() ? "child.cow" : "root.cow"); }

  void BuildFiles() {
    const std::string root = dir_.File("root.cow");
    if (rootBytes_.empty()) {
      CowBuilder builder = CowBuilder::Root(9, 16, 32, child() ? 8 : 4);
      if (child()) {
        builder.StoreFilled(0, kCapacity / 8,
                            [](uint32_t first, uint8_t* grain) { testsupport::FillPattern(1, first, 8, grain); });
        childBytes_ = CowBuilder::Child(root, kCapacity, 1, 8).Store(100, PatternSectors(2, 100, 50)).Build().bytes;
      } else {
        builder.Store(40, PatternSectors(1, 40, 100));
      }
      rootBytes_ = builder.Build().bytes;
      testsupport::WriteFile(root, rootBytes_);
    }
    if (!child()) testsupport::WriteFile(root, rootBytes_);
    if (child()) testsupport::WriteFile(Target(), childBytes_);
  }

  // The whole disk as it reads now; empty when it does not open or read.
  std::string ReadDisk() {
    DiskHandle* disk = Disk_OpenWithoutLock(Target().c_str(), false);
    if (disk == nullptr) return "";
    std::string all(size_t{disk->capacity} * kSector, '\0');
    const int rc = disk->read(disk, 0, disk->capacity, all.data());
    disk->close(disk);
    return rc == 0 ? all : "";
  }

  testsupport::TempDir dir_;
  std::string rootBytes_, childBytes_;
};

TEST_P(ServerPowerLossTest, FlushedAndFuaWritesSurviveAnyPowerLoss) {
  constexpr int kOps = 40;
  int damaged = 0, lost = 0, parentChanged = 0;
  std::vector<uint32_t> seeds;
  for (int round = block() * kRounds; round < (block() + 1) * kRounds; ++round) {
    const uint32_t seed = static_cast<uint32_t>(round + (child() ? 50000 : 0));
    BuildFiles();
    const std::string initial = ReadDisk();
    ASSERT_EQ(initial.size(), kCapacity * kSector) << Msg_PendingText();
    testsupport::FlushedModel model(initial);
    std::mt19937 rng(seed);
    {
      testsupport::PowerLossFiles power({Target(), dir_.File("root.cow")}, seed);
      power.CutAtCall(1 + rng() % (3 * kOps));
      DiskHandle* disk = Disk_OpenWithoutLock(Target().c_str(), true);
      ASSERT_NE(disk, nullptr) << Msg_PendingText();
      {
        ServerThread server(disk, true);
        Wire wire = server.wire();
        for (int op = 0; op < kOps && !power.cut(); ++op) {
          if (rng() % 6 == 0) {
            const int64_t rc = wire.Request(kNbdCmdFlush, 0, "", 0);
            if (power.cut()) break;
            ASSERT_EQ(rc, 0);
            model.Flushed();
            continue;
          }
          // Small writes, and rewrites of 32 KiB and more that the server
          // may splice into the file.
          const uint32_t count = rng() % 4 == 0 ? 64 + rng() % 192 : 1 + rng() % 24;
          const uint32_t first = rng() % 2 ? rng() % (600 - count) : rng() % (kCapacity - count);
          const bool fua = rng() % 4 == 0;
          const std::string data = PatternSectors(static_cast<uint8_t>(10 + op), first, count);
          const int64_t rc = wire.Request(kNbdCmdWrite | (fua ? kNbdCmdFlagFua : 0), uint64_t{first} * kSector, data,
                                          count * static_cast<uint32_t>(kSector));
          model.Wrote(first, data);
          if (power.cut()) break;
          ASSERT_EQ(rc, 0);
          if (fua) model.Flushed();
        }
        power.Cut();
      }
      disk->close(disk);
      power.Restore();
    }
    std::vector<std::string> problems;
    const bool checked = COWDisk_Check(Target().c_str(), &problems);
    const std::string got = ReadDisk();
    Msg_Reset();
    uint32_t zeros = 0;
    const bool bad = !checked || !problems.empty() || got.empty();
    damaged += bad;
    lost += !bad && model.Unexplained(got, &zeros) != 0;
    parentChanged += child() && testsupport::ReadFile(dir_.File("root.cow")) != rootBytes_;
    if ((bad || zeros != 0 || model.Unexplained(got, &zeros) != 0) && seeds.size() < 8) seeds.push_back(seed);
  }
  std::string list;
  for (uint32_t s : seeds) list += " " + std::to_string(s);
  EXPECT_EQ(damaged + lost + parentChanged, 0)
      << "of " << kRounds << " power losses: " << damaged << " damaged the file, " << lost
      << " lost flushed sectors, " << parentChanged << " changed the parent; seeds" << list;
}

INSTANTIATE_TEST_SUITE_P(RootAndChild, ServerPowerLossTest, ::testing::Combine(::testing::Bool(), ::testing::Range(0, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Child" : "Root") + "Block" +
                                  std::to_string(std::get<1>(info.param));
                         });

// What another process finds in the file once a write into new grains is
// answered: with export.flush off the driver counts on nothing but the
// answer, so the write is in the file; with flushes only what a flush
// covered is promised.
TEST(ServerWithoutFlushes, AnsweredWritesAreInTheFile) {
  Config_SetBool(false, "disk.locking");
  testsupport::TempDir dir;
  const std::string name = dir.File("root.cow");
  for (bool flushes : {false, true}) {
    SCOPED_TRACE(flushes ? "export.flush on" : "export.flush off");
    CowBuilder::Root(9, 16, 32).WriteTo(name);
    DiskHandle* disk = Disk_OpenWithoutLock(name.c_str(), true);
    ASSERT_NE(disk, nullptr) << Msg_PendingText();
    const std::string data = PatternSectors(3, 1000, 64);
    {
      ServerThread server(disk, flushes);
      Wire wire = server.wire();
      ASSERT_EQ(wire.Request(kNbdCmdWrite, 1000 * kSector, data, 64 * kSector), 0);
      DiskHandle* other = Disk_OpenWithoutLock(name.c_str(), false);
      ASSERT_NE(other, nullptr);
      std::string seen(64 * kSector, '\0');
      ASSERT_EQ(other->read(other, 1000, 64, seen.data()), 0);
      other->close(other);
      EXPECT_EQ(seen == data, !flushes);
    }
    disk->close(disk);
  }
}

}  // namespace
