// The export server over a real loopback socket: the greeting, every request
// check and its warning, error replies, what reaches the disk, and which
// connection gets served. The server runs in a thread against an in-memory
// disk; the test client's waits time out, so a silent server fails a test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "disklib/disk.h"
#include "mapper/partition.h"
#include "mapper/server.h"
#include "mapper/term.h"
#include "msg/msg.h"
#include "platform/unique_fd.h"
#include "tests/support/cow_builder.h"
#include "tests/support/mem_disk.h"
#include "tests/support/nbd_test_client.h"
#include "tests/support/sync_probe.h"
#include "tests/support/test_support.h"

using testsupport::kNbdCmdDisconnect;
using testsupport::kNbdCmdFlagFua;
using testsupport::kNbdCmdFlush;
using testsupport::kNbdCmdRead;
using testsupport::kNbdCmdWrite;
using testsupport::kNbdReplyFailed;
using testsupport::kNbdReplyMagic;
using testsupport::CowBuilder;
using testsupport::MemDisk;
using testsupport::NbdReply;
using testsupport::NbdTestClient;
using testsupport::PatternSectors;
using testsupport::SyncProbe;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t k32MiB = 32u << 20;
constexpr int64_t kFailed = kNbdReplyFailed;
constexpr int64_t kEio = 5;  // the reply's error field after a failed flush

// Everything this process writes to standard error while one lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Text() {
    Restore();
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

struct Layout {
  uint32_t capacity = 1024;  // disk sectors
  uint32_t start = 100;      // partition
  uint32_t size = 800;
};
// Room for 32 MiB requests.
constexpr Layout kLarge = {70000, 100, 65636};

struct Options {
  bool readOnly = false;     // the server's -r
  bool writableDisk = true;  // the disk has a write slot
  bool peerPipe = false;     // serve only the port announced on a peer pipe
};

// ServeConnection in a thread on a fresh loopback port, against a patterned
// in-memory disk of the layout's capacity, or against `disk` when given (the
// caller keeps it open for the run). Standard error is captured from
// construction to Finish.
// The run owns its clients, so that a server which fails to end can be
// unblocked instead of hanging the test.
class ServerRun {
 public:
  explicit ServerRun(Layout layout = {}, Options options = {}, DiskHandle* disk = nullptr)
      : disk_(layout.capacity, options.writableDisk), listen_(testsupport::ListenOnLoopback(&port_)) {
    disk_.FillPattern();
    part_.start = layout.start;
    part_.size = layout.size;
    if (options.peerPipe) {
      int fds[2];
      if (::pipe(fds) == 0) {
        peerRead_.reset(fds[0]);
        peerWrite_.reset(fds[1]);
      }
    }
    g_openDisk = disk != nullptr ? disk : disk_.handle();
    const int peerFd = options.peerPipe ? peerRead_.get() : -1;
    done_ = std::async(std::launch::async, [this, options, peerFd] {
      ServeConnection(&part_, listen_.get(), options.readOnly, peerFd);
    });
  }
  ~ServerRun() {
    if (done_.valid()) {
      Unblock();
      done_.wait();
    }
    g_openDisk = nullptr;
  }

  uint16_t port() const { return port_; }
  MemDisk& disk() { return disk_; }
  // Bytes of the disk at partition sector `first`.
  std::vector<uint8_t> DiskBytes(uint64_t first, size_t len) {
    const uint8_t* p = disk_.Sector(static_cast<uint32_t>(part_.start + first));
    return std::vector<uint8_t>(p, p + len);
  }

  // A connected client, from `localAddr`:`localPort` when given.
  NbdTestClient& Connect(const char* localAddr = nullptr, uint16_t localPort = 0) {
    clients_.push_back(std::make_unique<NbdTestClient>(port_, testsupport::kHangMs, localAddr, localPort));
    EXPECT_TRUE(clients_.back()->connected());
    return *clients_.back();
  }
  // A client bound to `localAddr` on a port of its own, to connect later.
  NbdTestClient& Bound(const char* localAddr) {
    clients_.push_back(std::make_unique<NbdTestClient>(NbdTestClient::Unconnected{}, port_, localAddr));
    EXPECT_TRUE(clients_.back()->connected());
    return *clients_.back();
  }
  // A client past the greeting that checked the size word.
  NbdTestClient& Greeted() {
    NbdTestClient& client = Connect();
    uint32_t size = 0;
    EXPECT_TRUE(client.Handshake(&size));
    EXPECT_EQ(size, part_.size);
    return client;
  }

  // The child's side of the peer pipe: its port as 2 bytes in host order;
  // the pipe stays open while the child lives.
  void Announce(uint16_t childPort) { EXPECT_EQ(::write(peerWrite_.get(), &childPort, sizeof childPort), 2); }
  // The child's end: it died.
  void ClosePeer() { peerWrite_.reset(); }
  // Connections still in the backlog are reset.
  void CloseListener() { listen_.reset(); }

  // Waits for ServeConnection to return; answers what it wrote to standard
  // error.
  std::string Finish() {
    if (done_.wait_for(std::chrono::milliseconds(testsupport::kHangMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not end";
      Unblock();
    }
    done_.get();
    return err_.Text();
  }

 private:
  // Ends every wait the server may be in.
  void Unblock() {
    peerWrite_.reset();
    ::shutdown(listen_.get(), SHUT_RDWR);
    for (auto& client : clients_) ::shutdown(client->fd(), SHUT_RDWR);
  }

  StderrCapture err_;
  MemDisk disk_;
  PartitionRecord part_{};
  uint16_t port_ = 0;
  UniqueFd listen_;
  UniqueFd peerRead_, peerWrite_;
  std::vector<std::unique_ptr<NbdTestClient>> clients_;
  std::future<void> done_;
};

std::vector<uint8_t> Pattern(size_t len, uint8_t seed) {
  std::vector<uint8_t> data(len);
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(seed + i * 13 + i / kSector);
  return data;
}

TEST(ServerGreeting, SendsTheGreetingAndThePartitionSize) {
  ServerRun run;
  NbdTestClient& client = run.Connect();
  uint32_t size = 0;
  std::string greeting;
  ASSERT_TRUE(client.Handshake(&size, std::string(LOOP_GREETING, LOOP_GREETING_LEN), &greeting));
  EXPECT_EQ(greeting, std::string("Pelnix virtual disk converter\n"));
  EXPECT_EQ(size, 800u);
  // A client that leaves after the size word ends the server without a word.
  client.Close();
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(run.disk().reads, 0);
}

TEST(ServerGreeting, BadOrMissingAnswersEndTheConnection) {
  struct Case {
    const char* name;
    std::string answer;  // sent back, then the client closes its sending side
    const char* warning;
  };
  const Case cases[] = {
      {"other 30 bytes", std::string("Pelnix virtual disk converter!"), "Warning: Wrong client protocol\n"},
      {"one byte differs", std::string("pelnix virtual disk converter\n"), "Warning: Wrong client protocol\n"},
      {"short answer", std::string("Pelnix"), "Warning: Communication failure\n"},
      {"no answer", std::string(), "Warning: Communication failure\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun run;
    NbdTestClient& client = run.Connect();
    char greeting[LOOP_GREETING_LEN];
    ASSERT_TRUE(client.RecvRaw(greeting, sizeof greeting));
    ASSERT_TRUE(client.SendRaw(c.answer.data(), c.answer.size()));
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.SeesEndOfStream());  // no size word
    EXPECT_EQ(run.Finish(), c.warning);
  }
}

TEST(ServerGreeting, AcceptFailureIsReported) {
  StderrCapture err;
  UniqueFd notListening(::socket(AF_INET, SOCK_STREAM, 0));
  PartitionRecord part{};
  ServeConnection(&part, notListening.get(), false, -1);
  EXPECT_EQ(err.Text(), "Warning: Error while in accept()\n");
}

TEST(ServerRequests, ReadsServeThePartitionAtEverySize) {
  ServerRun run(kLarge);
  NbdTestClient& client = run.Greeted();
  for (uint32_t len : {kSector, 4096u, 128u << 10, k32MiB}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> data;
    ASSERT_EQ(client.Read(3 * kSector, len, &data), 0);
    EXPECT_TRUE(data == run.DiskBytes(3, len));
  }
  client.Close();
  EXPECT_EQ(run.Finish(), "");
}

TEST(ServerRequests, WritesLandInThePartitionAtEverySize) {
  ServerRun run(kLarge);
  NbdTestClient& client = run.Greeted();
  uint8_t seed = 1;
  for (uint32_t len : {kSector, 4096u, 128u << 10, k32MiB}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> before = run.DiskBytes(4, kSector);
    const std::vector<uint8_t> after = run.DiskBytes(5 + len / kSector, kSector);
    const std::vector<uint8_t> data = Pattern(len, seed++);
    ASSERT_EQ(client.Write(5 * kSector, data), 0);
    EXPECT_TRUE(run.DiskBytes(5, len) == data);
    EXPECT_TRUE(run.DiskBytes(4, kSector) == before);
    EXPECT_TRUE(run.DiskBytes(5 + len / kSector, kSector) == after);
    std::vector<uint8_t> back;
    ASSERT_EQ(client.Read(5 * kSector, len, &back), 0);
    EXPECT_TRUE(back == data);
  }
  client.Close();
  EXPECT_EQ(run.Finish(), "");
}

// On a sequenced-packet socket every write is one record, so a reply that
// left in two writes would show up as two records.
TEST(ServerRequests, ReadReplyIsOneWriteOfHeaderAndData) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  UniqueFd server(sv[0]), client(sv[1]);
  MemDisk disk(1024);
  disk.FillPattern();
  PartitionRecord part{};
  part.start = 10;
  part.size = 1000;
  std::thread loop([&] { ServeRequests(disk.handle(), server.get(), &part, false); });
  // The end of the stream ends the loop, also when an assertion returns early.
  struct EndLoop {
    std::thread& loop;
    int fd;
    ~EndLoop() {
      ::shutdown(fd, SHUT_RDWR);
      loop.join();
    }
  } endLoop{loop, client.get()};

  for (uint32_t len : {4096u, 128u << 10}) {
    SCOPED_TRACE(len);
    uint8_t req[28] = {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0x04, 0};
    uint32_t beLen = htobe32(len);
    std::memcpy(req + 24, &beLen, 4);
    ASSERT_EQ(::send(client.get(), req, sizeof req, 0), 28);
    std::vector<uint8_t> record(16 + len + 512);
    ASSERT_EQ(::recv(client.get(), record.data(), record.size(), 0), static_cast<ssize_t>(16 + len));
    const uint8_t header[16] = {0x67, 0x44, 0x66, 0x98, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(record.data(), header, 16), 0);
    EXPECT_EQ(std::memcmp(record.data() + 16, disk.Sector(10 + 2), len), 0);  // from 1024 = sector 2
  }
}

// Each refused request gets an error reply and the next request is served:
// a read after each one checks that the loop went on and stayed in step.
// Without export.flush a flush is a command like any unknown one.
TEST(ServerRequests, RefusedRequestsGetAnErrorReplyAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t from;
    uint32_t len;
    const char* warning;
    bool onlyWithoutFlushes = false;
  };
  const uint64_t end = uint64_t{800} * kSector;  // the partition's size in bytes
  const Case cases[] = {
      {"read above 32 MiB", kNbdCmdRead, 0, k32MiB + kSector, "Requested len=33554944 is too large\n"},
      {"write above 32 MiB", kNbdCmdWrite, 0, k32MiB + kSector, "Requested len=33554944 is too large\n"},
      {"largest len", kNbdCmdRead, 0, 0xFFFFFFFF, "Requested len=4294967295 is too large\n"},
      {"size checked before alignment", kNbdCmdRead, 100, k32MiB + 1000, "Requested len=33555432 is too large\n"},
      {"len unaligned", kNbdCmdRead, 0, 1000, "'len' is not sector size aligned\n"},
      {"len checked before from", kNbdCmdWrite, 100, 1000, "'len' is not sector size aligned\n"},
      {"from unaligned", kNbdCmdRead, 100, kSector, "'from' is not sector size aligned\n"},
      {"read past the end", kNbdCmdRead, end, kSector, "Tried to read beyond EOF\n"},
      {"read over the end", kNbdCmdRead, end - kSector, 2 * kSector, "Tried to read beyond EOF\n"},
      {"write past the end", kNbdCmdWrite, end, kSector, "Tried to read beyond EOF\n"},
      {"from near 2^64", kNbdCmdRead, 0xFFFFFFFFFFFFFE00, kSector, "Tried to read beyond EOF\n"},
      {"flush", 3, 0, 0, "Sent an error reply to a request with the unknown command 3\n", true},
      {"trim with a length", 4, 0, 4096, "Sent an error reply to a request with the unknown command 4\n"},
      {"largest command", 0xFFFF, 0, 0, "Sent an error reply to a request with the unknown command 65535\n"},
      {"flags above the command", 0x00010003, 0, 0,
       "Sent an error reply to a request with the unknown command 3\n", true},
      {"flags above an unknown command", 0x00010005, 0, 0,
       "Sent an error reply to a request with the unknown command 5\n"},
  };
  for (bool flushes : {false, true}) {
    SCOPED_TRACE(flushes ? "flushes" : "no flushes");
    Config_SetBool(flushes, "export.flush");
    ServerRun run;
    NbdTestClient& client = run.Greeted();
    std::string expected;
    uint64_t handle = 0xA000;
    int served = 0;
    for (const Case& c : cases) {
      if (flushes && c.onlyWithoutFlushes) continue;
      SCOPED_TRACE(c.name);
      ++served;
      // No data follows a refused write: the server does not read it.
      ASSERT_TRUE(client.SendRequest(c.type, handle, c.from, c.len));
      NbdReply reply;
      ASSERT_TRUE(client.ReadReply(&reply, 0));
      EXPECT_EQ(reply.magic, kNbdReplyMagic);
      EXPECT_EQ(reply.error, kNbdReplyFailed);
      EXPECT_EQ(reply.handle, handle++);
      std::vector<uint8_t> data;
      ASSERT_EQ(client.Read(7 * kSector, kSector, &data), 0);
      EXPECT_TRUE(data == run.DiskBytes(7, kSector));
      expected += std::string("Warning: ") + c.warning;
    }
    client.Close();
    EXPECT_EQ(run.Finish(), expected);
    EXPECT_EQ(run.disk().reads, served);  // the checking reads only
    EXPECT_EQ(run.disk().writes, 0);
  }
}

TEST(ServerRequests, LastSectorIsServedAndOnePastIsRefused) {
  ServerRun run;
  NbdTestClient& client = run.Greeted();
  std::vector<uint8_t> data;
  ASSERT_EQ(client.Read(799 * kSector, kSector, &data), 0);
  EXPECT_TRUE(data == run.DiskBytes(799, kSector));
  const std::vector<uint8_t> last = Pattern(kSector, 9);
  ASSERT_EQ(client.Write(799 * kSector, last), 0);
  EXPECT_TRUE(run.DiskBytes(799, kSector) == last);
  EXPECT_EQ(client.Read(800 * kSector, kSector, &data), kFailed);
  EXPECT_TRUE(run.DiskBytes(800, kSector) != last);  // the sector after the partition kept its content
  client.Close();
  EXPECT_EQ(run.Finish(), "Warning: Tried to read beyond EOF\n");
}

TEST(ServerRequests, ZeroLengthReadRepliesWithoutData) {
  ServerRun run;
  NbdTestClient& client = run.Greeted();
  std::vector<uint8_t> data = {1};
  ASSERT_EQ(client.Read(10 * kSector, 0, &data), 0);
  EXPECT_TRUE(data.empty());
  // The next reply follows the 16 bytes at once: no data went out.
  ASSERT_EQ(client.Read(11 * kSector, kSector, &data), 0);
  EXPECT_TRUE(data == run.DiskBytes(11, kSector));
  client.Close();
  EXPECT_EQ(run.Finish(), "");
}

// A write of no sectors reaches the disk: on a COW disk it is the first
// write after the open, so it gives the file a new generation.
TEST(ServerRequests, ZeroLengthWriteReachesTheDisk) {
  testsupport::TempDir dir;
  const std::string name = dir.File("root.cow");
  CowBuilder::Root(16, 4, 32).SetGeneration(7).WriteTo(name);
  const std::string before = testsupport::ReadFile(name);
  DiskHandle* disk = Disk_Open(name.c_str(), true, false);
  ASSERT_NE(disk, nullptr) << Msg_PendingText();
  {
    ServerRun run({2048, 0, 2048}, {}, disk);
    NbdTestClient& client = run.Greeted();
    EXPECT_EQ(client.Write(2048 * kSector, {}), 0);  // at the partition's end
    client.Close();
    EXPECT_EQ(run.Finish(), "");
  }
  const std::string after = testsupport::ReadFile(name);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(after.substr(1060, 4), before.substr(1060, 4)) << "no new generation";
  EXPECT_EQ(after.substr(0, 1060) + after.substr(1064), before.substr(0, 1060) + before.substr(1064));
  disk->close(disk);

  MemDisk mem(1024);
  {
    ServerRun run({}, {}, mem.handle());
    NbdTestClient& client = run.Greeted();
    EXPECT_EQ(client.Write(0, {}), 0);
    client.Close();
    EXPECT_EQ(run.Finish(), "");
  }
  EXPECT_EQ(mem.writes, 1);
}

TEST(ServerRequests, WrongMagicEndsTheLoopWithoutAReply) {
  ServerRun run;
  NbdTestClient& client = run.Greeted();
  ASSERT_TRUE(client.SendRequest(kNbdCmdRead, 1, 0, kSector, {}, 0x25609514));
  EXPECT_TRUE(client.SeesEndOfStream());
  EXPECT_EQ(run.Finish(), "Warning: Wrong request magic number\n");
  EXPECT_EQ(run.disk().reads, 0);
}

// A write refused before its data was read leaves that data on the stream,
// where it is taken for the next request.
TEST(ServerRequests, WriteRefusedByTheChecksLeavesItsDataOnTheStream) {
  ServerRun run;
  NbdTestClient& client = run.Greeted();
  ASSERT_TRUE(client.SendRequest(kNbdCmdWrite, 1, 100, kSector, Pattern(kSector, 3)));
  NbdReply reply;
  ASSERT_TRUE(client.ReadReply(&reply, 0));
  EXPECT_EQ(reply.error, kNbdReplyFailed);
  EXPECT_TRUE(client.SeesEndOfStream());
  EXPECT_EQ(run.Finish(), "Warning: 'from' is not sector size aligned\nWarning: Wrong request magic number\n");
  EXPECT_EQ(run.disk().writes, 0);
}

TEST(ServerRequests, DisconnectEndsTheLoopWithoutReplyOrDiskAccess) {
  for (uint32_t type : {kNbdCmdDisconnect, 0x00010002u}) {
    SCOPED_TRACE(type);
    ServerRun run;
    NbdTestClient& client = run.Greeted();
    // A read right behind the disconnect is never answered.
    ASSERT_TRUE(client.SendRequest(type, 1, 0, 0));
    ASSERT_TRUE(client.SendRequest(kNbdCmdRead, 2, 0, kSector));
    EXPECT_TRUE(client.SeesEndOfStream());
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(run.disk().reads, 0);
    EXPECT_EQ(run.disk().writes, 0);
  }
}

TEST(ServerRequests, FlagBitsDoNotChangeReadsAndWrites) {
  ServerRun run;
  NbdTestClient& client = run.Greeted();
  const std::vector<uint8_t> data = Pattern(4096, 5);
  NbdReply reply;
  ASSERT_TRUE(client.SendRequest(0x00010000 | kNbdCmdWrite, 1, 20 * kSector, 4096, data));
  ASSERT_TRUE(client.ReadReply(&reply, 0));
  EXPECT_EQ(reply.error, 0u);
  ASSERT_TRUE(client.SendRequest(0x80000000 | kNbdCmdRead, 2, 20 * kSector, 4096));
  ASSERT_TRUE(client.ReadReply(&reply, 4096));
  EXPECT_EQ(reply.error, 0u);
  EXPECT_TRUE(reply.data == data);
  client.Close();
  EXPECT_EQ(run.Finish(), "");
}

// -r, and a disk opened without a write slot, refuse writes after reading
// their data, so the next request is read from the right place.
TEST(ServerRequests, ReadOnlyRefusesWritesAndKeepsTheStreamInStep) {
  for (Options options : {Options{true, true, false}, Options{false, false, false}, Options{true, false, false}}) {
    SCOPED_TRACE(testing::Message() << "readOnly " << options.readOnly << " writable disk " << options.writableDisk);
    ServerRun run({}, options);
    NbdTestClient& client = run.Greeted();
    const std::vector<uint8_t> before = run.DiskBytes(30, 4096);
    EXPECT_EQ(client.Write(30 * kSector, Pattern(4096, 7)), kFailed);
    std::vector<uint8_t> data;
    ASSERT_EQ(client.Read(30 * kSector, 4096, &data), 0);
    EXPECT_TRUE(data == before);
    EXPECT_TRUE(run.DiskBytes(30, 4096) == before);
    client.Close();
    EXPECT_EQ(run.Finish(),
              "Warning: Sent an error reply to an ignored write request while in read-only mode.\n");
    EXPECT_EQ(run.disk().writes, 0);
  }
}

// The table places the partition partly beyond the disk: what lies past the
// disk's last sector is refused before the disk sees it.
TEST(ServerRequests, PartitionBeyondTheDiskNeverTakesTheDiskPastItsEnd) {
  ServerRun run({250, 100, 200});  // partition sectors 150.. lie beyond the disk
  NbdTestClient& client = run.Greeted();
  std::vector<uint8_t> data;
  ASSERT_EQ(client.Read(149 * kSector, kSector, &data), 0);
  EXPECT_TRUE(data == run.DiskBytes(149, kSector));
  EXPECT_EQ(client.Read(148 * kSector, 2 * kSector, &data), 0);
  EXPECT_EQ(client.Read(149 * kSector, 2 * kSector, &data), kFailed);
  EXPECT_EQ(client.Read(150 * kSector, kSector, &data), kFailed);
  // A refused write's data is still read: the next request is served.
  EXPECT_EQ(client.Write(149 * kSector, Pattern(2 * kSector, 1)), kFailed);
  ASSERT_EQ(client.Read(149 * kSector, kSector, &data), 0);
  EXPECT_TRUE(data == run.DiskBytes(149, kSector));
  client.Close();
  EXPECT_EQ(run.Finish(),
            "Warning: Tried to read beyond EOF\nWarning: Tried to read beyond EOF\n"
            "Warning: Tried to read beyond EOF\n");
  EXPECT_EQ(run.disk().outOfRange, 0);
  EXPECT_EQ(run.disk().writes, 0);
}

TEST(ServerRequests, PartitionStartNearTwoToTheThirtyTwoNeverWraps) {
  ServerRun run({1024, 0xFFFFFF00, 0x200});
  NbdTestClient& client = run.Greeted();
  for (uint64_t first : {uint64_t{0}, uint64_t{0xFF}, uint64_t{0x100}, uint64_t{0x1FF}}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(client.Read(first * kSector, kSector, nullptr), kFailed);
  }
  client.Close();
  run.Finish();
  EXPECT_EQ(run.disk().reads, 0);
}

TEST(ServerRequests, DiskFailuresGetErrorRepliesAndTheirReasonShown) {
  ServerRun run;
  NbdTestClient& client = run.Greeted();
  std::vector<uint8_t> data;
  run.disk().failReads = true;
  EXPECT_EQ(client.Read(0, 4096, &data), kFailed);
  run.disk().failReads = false;
  ASSERT_EQ(client.Read(0, 4096, &data), 0);
  EXPECT_TRUE(data == run.DiskBytes(0, 4096));

  const std::vector<uint8_t> before = run.DiskBytes(40, kSector);
  run.disk().failWrites = true;
  EXPECT_EQ(client.Write(40 * kSector, Pattern(kSector, 2)), kFailed);
  run.disk().failWrites = false;
  ASSERT_EQ(client.Read(40 * kSector, kSector, &data), 0);
  EXPECT_TRUE(data == before);
  client.Close();
  EXPECT_EQ(run.Finish(),
            "Warning: Sent an error reply to a failed disk read: Injected read failure\n"
            "Warning: Sent an error reply to a failed disk write: Injected write failure\n");
  EXPECT_FALSE(Msg_HasPending());  // the reasons were dropped once shown
}

// SIGPIPE keeps its default action here: a send that raised it would end
// the test binary.
TEST(ServerRequests, ClosedPeerFailsTheSendAndEndsTheLoop) {
  ServerRun run(kLarge);
  NbdTestClient& client = run.Greeted();
  ASSERT_TRUE(client.SendRequest(kNbdCmdRead, 1, 0, k32MiB));
  ASSERT_TRUE(client.SendRequest(kNbdCmdRead, 2, 0, k32MiB));
  client.Close();
  EXPECT_EQ(run.Finish(), "");
  EXPECT_LE(run.disk().reads, 2);
}

// Reads through a real chain: a child's own grains, its root's grains
// beneath them, and zeros where neither stored anything.
TEST(ServerRequests, ReadsComeThroughACowChain) {
  testsupport::TempDir dir;
  const std::string rootName = dir.File("root.cow"), childName = dir.File("child.cow");
  CowBuilder root = CowBuilder::Root(16, 4, 32);  // 2048 sectors
  root.Store(0, PatternSectors(1, 0, 96)).Store(1000, PatternSectors(1, 1000, 64)).WriteTo(rootName);
  CowBuilder::Child(rootName, root.capacity(), root.generation())
      .Store(64, PatternSectors(2, 64, 64))
      .Store(1024, PatternSectors(2, 1024, 32))
      .WriteTo(childName);
  std::string expected(2048 * kSector, '\0');
  auto put = [&](uint32_t first, const std::string& bytes) { expected.replace(first * kSector, bytes.size(), bytes); };
  put(0, PatternSectors(1, 0, 96));
  put(1000, PatternSectors(1, 1000, 64));
  put(64, PatternSectors(2, 64, 64));
  put(1024, PatternSectors(2, 1024, 32));

  DiskHandle* disk = Disk_Open(childName.c_str(), false, false);
  ASSERT_NE(disk, nullptr) << Msg_PendingText();
  {
    ServerRun run({2048, 16, 2032}, {}, disk);
    NbdTestClient& client = run.Greeted();
    struct Span {
      uint32_t first;  // partition sector
      uint32_t len;
    };
    for (Span span : {Span{0, 128u << 10}, Span{40, 4096}, Span{970, 64u << 10}, Span{2031, kSector},
                      Span{0, 2032 * kSector}}) {
      SCOPED_TRACE(span.first);
      std::vector<uint8_t> data;
      ASSERT_EQ(client.Read(uint64_t{span.first} * kSector, span.len, &data), 0);
      EXPECT_TRUE(std::string(data.begin(), data.end()) == expected.substr((16 + span.first) * kSector, span.len));
    }
    // Opened read-only, the disk has no write slot.
    EXPECT_EQ(client.Write(0, std::vector<uint8_t>(kSector, 'w')), kFailed);
    client.Close();
    EXPECT_EQ(run.Finish(), "Warning: Sent an error reply to an ignored write request while in read-only mode.\n");
  }
  disk->close(disk);
}

// ---- Flushes and FUA ----

// True when `fd` has bytes waiting to be read right now.
bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Each request follows an acknowledged write. With export.flush, a flush
// and a write with FUA reach the disk's flush after every write before
// them and before their reply leaves; without it, a flush is an unknown
// command and FUA changes nothing, as the stream always was.
TEST(ServerFlush, FlushAndFuaReachTheDiskFlushBeforeTheirReply) {
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t from;
    uint32_t len;
    bool write;    // `len` bytes of data follow
    int flushes;   // with export.flush
  };
  const Case cases[] = {
      {"flush", kNbdCmdFlush, 0, 0, false, 1},
      {"flush naming a range", kNbdCmdFlush, 4096, 4096, false, 1},
      {"flush beyond the partition", kNbdCmdFlush, 1ull << 40, 0, false, 1},
      {"flush with FUA", kNbdCmdFlush | kNbdCmdFlagFua, 0, 0, false, 1},
      {"write", kNbdCmdWrite, 8 * kSector, 4096, true, 0},
      {"write with FUA", kNbdCmdWrite | kNbdCmdFlagFua, 16 * kSector, 4096, true, 1},
      {"large write with FUA", kNbdCmdWrite | kNbdCmdFlagFua, 100 * kSector, 128u << 10, true, 1},
      {"write with FUA and another flag", 0x80000000 | kNbdCmdWrite | kNbdCmdFlagFua, 40 * kSector, kSector, true, 1},
      {"read with FUA", kNbdCmdRead | kNbdCmdFlagFua, 0, 4096, false, 0},
  };
  for (bool flushes : {true, false}) {
    Config_SetBool(flushes, "export.flush");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (flushes ? ", flushes" : ", no flushes"));
      ServerRun run;
      NbdTestClient& client = run.Greeted();
      int writesAtFlush = -1;
      bool repliedBeforeFlush = false;
      run.disk().onFlush = [&] {
        writesAtFlush = run.disk().writes;
        repliedBeforeFlush = Readable(client.fd());
      };
      ASSERT_EQ(client.Write(300 * kSector, Pattern(4096, 1)), 0);
      const std::vector<uint8_t> data = Pattern(c.len, 2);
      ASSERT_TRUE(client.SendRequest(c.type, 7, c.from, c.len, c.write ? data : std::vector<uint8_t>{}));
      NbdReply reply;
      ASSERT_TRUE(client.ReadReply(&reply, (c.type & 0xFFFF) == kNbdCmdRead ? c.len : 0));
      EXPECT_EQ(reply.handle, 7u);
      const bool unknown = !flushes && (c.type & 0xFFFF) == kNbdCmdFlush;
      EXPECT_EQ(reply.error, unknown ? kNbdReplyFailed : 0u);
      EXPECT_EQ(run.disk().flushes, flushes ? c.flushes : 0);
      if (run.disk().flushes > 0) {
        EXPECT_EQ(writesAtFlush, c.write ? 2 : 1);  // this write, and the one before it
        EXPECT_FALSE(repliedBeforeFlush);
      }
      if (c.write) {
        EXPECT_TRUE(run.DiskBytes(c.from / kSector, c.len) == data);
      }
      client.Close();
      EXPECT_EQ(run.Finish(), unknown ? "Warning: Sent an error reply to a request with the unknown command 3\n" : "");
    }
  }
}

// A writable COW root served whole; its file's syncs are watched.
class ServerFlushOnCow : public testing::Test {
 protected:
  void SetUp() override {
    name_ = dir_.File("root.cow");
    CowBuilder::Root(16, 4, 32).WriteTo(name_);  // 2048 sectors
    disk_ = Disk_Open(name_.c_str(), true, false);
    ASSERT_NE(disk_, nullptr) << Msg_PendingText();
  }
  void TearDown() override {
    if (disk_ != nullptr) disk_->close(disk_);
  }

  testsupport::TempDir dir_;
  std::string name_;
  DiskHandle* disk_ = nullptr;
  SyncProbe probe_;
};

// What the last sync found in the file is the file as it stands when the
// reply has arrived: every write acknowledged before was in it, and the
// sync came before the reply.
TEST_F(ServerFlushOnCow, FlushAndFuaWriteSyncTheFileBeforeTheReply) {
  ServerRun run({2048, 0, 2048}, {}, disk_);
  NbdTestClient& client = run.Greeted();
  probe_.Watch(client.fd());
  struct Step {
    const char* name;
    uint32_t flags;  // of the write; none: a flush after it
    uint32_t first, count;
  };
  for (Step step : {Step{"new grains, then a flush", 0, 0, 96}, Step{"a rewrite, then a flush", 0, 8, 8},
                    Step{"new grains with FUA", kNbdCmdFlagFua, 500, 64}, Step{"a rewrite with FUA", kNbdCmdFlagFua, 0, 1}}) {
    SCOPED_TRACE(step.name);
    const int before = probe_.calls;
    const std::vector<uint8_t> data = Pattern(step.count * kSector, static_cast<uint8_t>(step.first));
    ASSERT_EQ(client.Write(uint64_t{step.first} * kSector, data, step.flags), 0);
    if (step.flags == 0) {
      ASSERT_EQ(client.Flush(), 0);
    }
    EXPECT_GT(probe_.calls, before);
    EXPECT_FALSE(probe_.sawReadable);
    EXPECT_TRUE(probe_.LastContent() == testsupport::ReadFile(name_));
    std::vector<uint8_t> back;
    ASSERT_EQ(client.Read(uint64_t{step.first} * kSector, step.count * kSector, &back), 0);
    EXPECT_TRUE(back == data);
  }
  client.Close();
  EXPECT_EQ(run.Finish(), "");
}

// A failed sync is an error reply with EIO, never a success, and so is
// every flush and FUA write after it, whatever a later sync would answer;
// reads and plain writes go on.
TEST_F(ServerFlushOnCow, FailedSyncIsAnEioReplyFromThenOn) {
  ServerRun run({2048, 0, 2048}, {}, disk_);
  NbdTestClient& client = run.Greeted();
  ASSERT_EQ(client.Write(0, Pattern(4096, 1)), 0);
  probe_.failNext = 1;
  EXPECT_EQ(client.Flush(), kEio);
  std::vector<uint8_t> back;
  ASSERT_EQ(client.Read(0, 4096, &back), 0);
  EXPECT_TRUE(back == Pattern(4096, 1));
  EXPECT_EQ(client.Write(64 * kSector, Pattern(kSector, 2), kNbdCmdFlagFua), kEio);
  EXPECT_EQ(client.Flush(), kEio);
  EXPECT_EQ(client.Write(65 * kSector, Pattern(kSector, 3)), 0);
  ASSERT_EQ(client.Read(64 * kSector, 2 * kSector, &back), 0);
  std::vector<uint8_t> written = Pattern(kSector, 2), next = Pattern(kSector, 3);
  written.insert(written.end(), next.begin(), next.end());
  EXPECT_TRUE(back == written);
  client.Close();
  const std::string failed = "Warning: Sent an error reply to a failed disk flush: Input/output error\n";
  EXPECT_EQ(run.Finish(), failed + failed + failed);
}

// Only the connection whose port the child announced on the peer pipe is
// served. The child announces the port before it connects, so every other
// connection, before or after the announcement, is closed at once without
// a byte sent.
TEST(ServerPeer, ServesOnlyTheAnnouncedChild) {
  ServerRun run({}, Options{false, true, true});
  NbdTestClient& child = run.Bound("127.0.0.1");
  NbdTestClient& before = run.Connect();
  EXPECT_TRUE(before.SeesEndOfStream());
  run.Announce(child.localPort());
  NbdTestClient& after = run.Connect();
  EXPECT_TRUE(after.SeesEndOfStream());
  ASSERT_TRUE(child.Connect());
  uint32_t size = 0;
  ASSERT_TRUE(child.Handshake(&size));
  EXPECT_EQ(size, 800u);
  std::vector<uint8_t> data;
  ASSERT_EQ(child.Read(0, kSector, &data), 0);
  child.Close();
  EXPECT_EQ(run.Finish(), "");
}

// The port alone is not enough: the connection must come from 127.0.0.1.
TEST(ServerPeer, RefusesTheChildsPortFromAnotherAddress) {
  ServerRun run({}, Options{false, true, true});
  NbdTestClient& child = run.Bound("127.0.0.1");
  const uint16_t port = child.localPort();
  run.Announce(port);
  EXPECT_TRUE(run.Connect("127.0.0.2", port).SeesEndOfStream());
  ASSERT_TRUE(child.Connect());
  uint32_t size = 0;
  ASSERT_TRUE(child.Handshake(&size));
  child.Close();
  EXPECT_EQ(run.Finish(), "");
}

// The pipe ends when the child dies: before it announced its port, or
// after it but before it connected. Either way no client will come, and the
// wait ends.
TEST(ServerPeer, PipeEndingBeforeTheChildConnectedMeansNoChildWillCome) {
  struct Case {
    bool announced;
    bool strangerWaiting;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.announced ? "port announced" : "no port") + ", " +
                 (c.strangerWaiting ? "a stranger is waiting" : "nobody connected"));
    const bool strangerWaiting = c.strangerWaiting;
    ServerRun run({}, Options{false, true, true});
    NbdTestClient* stranger = strangerWaiting ? &run.Connect() : nullptr;
    if (c.announced) {
      uint16_t childPort = 0;
      { UniqueFd probe = testsupport::ListenOnLoopback(&childPort); }  // a free port number
      run.Announce(childPort);
    }
    run.ClosePeer();
    EXPECT_EQ(run.Finish(), "Warning: Communication failure\n");
    if (strangerWaiting) {
      // Closed unanswered, whether it was accepted or still waits in the backlog.
      run.CloseListener();
      EXPECT_TRUE(stranger->SeesEndOfStream());
    }
  }
}

}  // namespace
