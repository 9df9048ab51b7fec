// The export's data paths that bypass the server's memory against the ones
// that copy through it. Read replies sent from the disk's files (staged in
// a pipe by splice): the same request stream gets the same reply bytes, also
// when splice moves less than asked, fails, or finds the file shorter than
// its tables say, and a closed peer ends the loop without SIGPIPE ending the
// process.
// Rewrites spliced from the socket into the file: the same replies and the
// same file bytes, also when splice moves less than asked or fails on
// either side, and when the stream ends inside a payload.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "disklib/disk.h"
#include "mapper/partition.h"
#include "mapper/server.h"
#include "platform/unique_fd.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/mapper/served_chain.h"
#include "tests/support/nbd_test_client.h"
#include "tests/support/sync_probe.h"
#include "tests/support/test_support.h"

namespace {

using cowtest::CowTest;
using testsupport::CowBuilder;
using testsupport::PatternSectors;
using testsupport::SyscallOverride;

constexpr uint32_t kSector = DISK_SECTOR_SIZE;

void PutBe(std::string* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(value >> (8 * i)));
}

std::string Reply(uint32_t error, uint64_t handle) {
  std::string r;
  PutBe(&r, 0x67446698, 4);
  PutBe(&r, error, 4);
  PutBe(&r, handle, 8);
  return r;
}

std::string Request(uint32_t type, uint64_t handle, uint64_t from, uint32_t len) {
  return testsupport::EncodeRequest(type, handle, from, len);
}

// What the splice entry does in a test, for each of its four uses: from a
// disk file into the pipe and from the pipe into the socket (read replies),
// from the socket into the pipe and from the pipe into a disk file
// (rewrites).
struct SpliceSide {
  size_t maxPerCall = 0;  // 0: as asked
  int failAt = 0;         // this call (from 1) and every later one fail with EINVAL
  int failEvery = 0;      // every n-th call fails with EIO
  int shortEvery = 0;     // every n-th call moves nothing, as at a file's end
  int calls = 0;
};
SpliceSide g_fromFile, g_toSocket, g_fromSocket, g_toFile;
int g_peerToClose = -1;  // closed at the first splice into the socket

bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

ssize_t ScriptedSplice(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned flags) {
  SpliceSide& side = inOffset != nullptr ? g_fromFile : outOffset != nullptr ? g_toFile : IsSocket(in) ? g_fromSocket
                                                                                                     : g_toSocket;
  const int call = ++side.calls;
  if (&side == &g_toSocket && g_peerToClose >= 0) ::close(std::exchange(g_peerToClose, -1));
  if ((side.failAt != 0 && call >= side.failAt) || (side.failEvery != 0 && call % side.failEvery == 0)) {
    errno = side.failAt != 0 && call >= side.failAt ? EINVAL : EIO;
    return -1;
  }
  if (side.shortEvery != 0 && call % side.shortEvery == 0) return 0;
  if (side.maxPerCall != 0) count = std::min(count, side.maxPerCall);
  return Syscall_Defaults().splice(in, inOffset, out, outOffset, count, flags);
}

using SpliceFn = std::remove_pointer_t<decltype(g_sys.splice)>;

class ServerDataPathTest : public CowTest {
 protected:
  // A child over a root on 2048 sectors (G = 32): grains of both, sectors
  // stored in neither (zeros), and grains next to each other in a file.
  void SetUp() override {
    CowTest::SetUp();
    g_fromFile = g_toSocket = g_fromSocket = g_toFile = SpliceSide{};
    g_peerToClose = -1;
    BuildFiles();
    disk_ = MustOpen(dir_.File("child.cow"));
    part_.start = 16;
    part_.size = 2032;
  }
  void TearDown() override {
    if (disk_ != nullptr) disk_->close(disk_);
    CowTest::TearDown();
  }

  void BuildFiles() { BuildServedChain(dir_); }

  // Reads of many sizes and places, and the refusals between them.
  static std::string Requests() {
    std::string s;
    uint64_t h = 1;
    struct Span {
      uint32_t first, count;  // partition sectors
    };
    for (Span r : {Span{0, 1}, Span{0, 8}, Span{40, 64}, Span{100, 256}, Span{500, 600}, Span{980, 80},
                   Span{1960, 72}, Span{2031, 1}, Span{0, 2032}, Span{47, 3}}) {
      s += Request(0, h++, uint64_t{r.first} * kSector, r.count * kSector);
    }
    s += Request(0, h++, 4096, 0);                          // no data
    s += Request(0, h++, 2032ull * kSector, kSector);       // beyond the partition
    s += Request(0, h++, 100, kSector);                     // unaligned
    s += Request(1, h++, 0, kSector) + std::string(kSector, 'w');  // read-only
    s += Request(0, h++, 8 * kSector, 128 << 10);
    return s;
  }

  // The reply stream to `requests` over a stream socket pair.
  std::string Serve(ServerDataPaths how, const std::string& requests = Requests(), bool readOnly = true) {
    return ServeOverSocketPair(requests,
                               [&](int conn) { ServeRequestsUsing(disk_, conn, &part_, readOnly, how); });
  }

  testsupport::TempDir dir_;
  DiskHandle* disk_ = nullptr;
  PartitionRecord part_{};
};

using ServerFromFilesTest = ServerDataPathTest;

TEST_F(ServerFromFilesTest, RepliesFromFilesEqualCopiedReplies) {
  SyscallOverride<SpliceFn> scripted(g_sys.splice, ScriptedSplice);
  const std::string copied = Serve({false, false});
  EXPECT_EQ(g_fromFile.calls, 0);
  ASSERT_GT(copied.size(), 2032u * kSector);

  struct Case {
    const char* name;
    SpliceSide fromFile, toSocket;
  };
  const Case cases[] = {
      {"whole", {}, {}},
      {"partial, mid-sector", {1000, 0, 0, 0}, {700, 0, 0, 0}},
      {"file short now and then", {3000, 0, 0, 3}, {}},
      {"file failing now and then", {0, 0, 2, 0}, {}},
      {"file side unusable", {0, 1, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fromFile = c.fromFile;
    g_toSocket = c.toSocket;
    const std::string fromFiles = Serve({true, false});
    EXPECT_GT(g_fromFile.calls, 0);
    ASSERT_EQ(fromFiles.size(), copied.size());
    EXPECT_TRUE(fromFiles == copied);
  }
  EXPECT_TRUE(testsupport::g_recorder.questions.empty());
}

// The root file loses the end of its last grain after the open: staging the
// reply finds it short before anything is sent, the read through the disk
// asks to retry, the file is mended before the answer, and the reply stream
// is the one the intact file gives.
std::function<void()> g_onQuestion;

TEST_F(ServerFromFilesTest, FileShorterThanItsTablesAsksAndThenSendsTheSameBytes) {
  const std::string intact = Serve({false, false});
  const std::string rootName = dir_.File("root.cow");
  const std::string rootBytes = testsupport::ReadFile(rootName);
  ASSERT_EQ(::truncate(rootName.c_str(), static_cast<off_t>(rootBytes.size() - 3000)), 0);
  int asked = 0;
  g_onQuestion = [&] {
    ++asked;
    testsupport::WriteFile(rootName, rootBytes);
  };
  MsgCallbacks cb = testsupport::MsgRecorder::Callbacks();
  cb.question = [](const MsgButton*, const char*) {
    g_onQuestion();
    return 0;  // Retry
  };
  Msg_SetCallbacks(&cb);

  SyscallOverride<SpliceFn> counted(g_sys.splice, ScriptedSplice);
  const std::string fromFiles = Serve({true, false});
  g_onQuestion = nullptr;
  EXPECT_GT(g_fromFile.calls, 0);
  EXPECT_GE(asked, 1);
  ASSERT_EQ(fromFiles.size(), intact.size());
  EXPECT_TRUE(fromFiles == intact);
}

// The peer goes away between the reply's header and its data: the splice
// into the socket raises SIGPIPE and fails, the loop ends, the process
// lives, and SIGPIPE is neither pending nor blocked afterwards.
TEST_F(ServerFromFilesTest, PeerGoneDuringTheReplyEndsTheLoopWithoutSigpipe) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd server(sv[0]);
  g_peerToClose = sv[1];
  const std::string requests = Request(0, 1, 0, 64 * kSector) + Request(0, 2, 0, 64 * kSector);
  ASSERT_EQ(::write(sv[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  SyscallOverride<SpliceFn> closing(g_sys.splice, ScriptedSplice);
  ServeRequestsUsing(disk_, server.get(), &part_, true, ServerDataPaths{true, false});
  EXPECT_EQ(g_toSocket.calls, 1);
  EXPECT_EQ(g_peerToClose, -1);
  sigset_t pending, mask;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

// The setting export.sendfile chooses the read path of ServeRequests.
TEST_F(ServerFromFilesTest, SettingsChooseTheDataPaths) {
  SyscallOverride<SpliceFn> counted(g_sys.splice, ScriptedSplice);
  const std::string request = Request(0, 1, 0, 64 * kSector);
  auto serveOne = [&] {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd server(sv[0]), client(sv[1]);
    ASSERT_EQ(::write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(client.get(), SHUT_WR);
    ServeRequests(disk_, server.get(), &part_, true);
  };
  serveOne();
  EXPECT_EQ(g_fromFile.calls > 0, SERVER_SENDFILE_DEFAULT);
  g_fromFile.calls = 0;
  Config_SetBool(!SERVER_SENDFILE_DEFAULT, "export.sendfile");
  serveOne();
  EXPECT_EQ(g_fromFile.calls > 0, !SERVER_SENDFILE_DEFAULT);
}

// ---- Rewrites spliced into the file ----

class ServerSpliceTest : public ServerDataPathTest {
 protected:
  void SetUp() override {
    ServerDataPathTest::SetUp();
  }

  // Writes over the child's own grains (partition sectors 48-111,
  // 1008-1039 and 1968-2031 are stored in it), over unstored sectors that
  // then become its own, the first write (which renews the generation), one
  // of no sectors, refusals, and reads of it all at the end.
  static std::string Writes() {
    std::string s;
    uint64_t h = 100;
    struct Span {
      uint32_t first, count;  // partition sectors
      uint8_t tag;
    };
    for (Span w : {Span{48, 1, 10}, Span{48, 64, 11}, Span{50, 8, 12}, Span{0, 256, 13}, Span{10, 64, 14},
                   Span{1008, 32, 15}, Span{1968, 64, 16}, Span{60, 0, 0}, Span{1009, 3, 17}, Span{2030, 8, 18},
                   Span{48, 63, 19}}) {
      s += Request(1, h++, uint64_t{w.first} * kSector, w.count * kSector) + PatternSectors(w.tag, w.first, w.count);
    }
    s += Request(0, h++, 0, 2032 * kSector);
    return s;
  }

  // The files after serving `requests` writably over freshly built files,
  // the generation words (bytes 1060-1063, new at every first write) blanked.
  struct Outcome {
    std::string replies, root, child;
  };
  Outcome ServeWrites(ServerDataPaths how, const std::string& requests) {
    disk_->close(disk_);
    BuildFiles();
    disk_ = MustOpen(dir_.File("child.cow"), true);
    Outcome o;
    o.replies = Serve(how, requests, false);
    disk_->close(disk_);
    disk_ = nullptr;
    o.root = testsupport::ReadFile(dir_.File("root.cow"));
    o.child = testsupport::ReadFile(dir_.File("child.cow"));
    o.child.replace(1060, 4, 4, '\0');
    disk_ = MustOpen(dir_.File("child.cow"));
    return o;
  }

  static void ExpectSame(const Outcome& a, const Outcome& b) {
    ASSERT_EQ(a.replies.size(), b.replies.size());
    EXPECT_TRUE(a.replies == b.replies);
    EXPECT_TRUE(a.root == b.root);
    ASSERT_EQ(a.child.size(), b.child.size());
    EXPECT_TRUE(a.child == b.child);
  }
};

TEST_F(ServerSpliceTest, SplicedRewritesLeaveTheSameFilesAndReplies) {
  const Outcome copied = ServeWrites({false, false}, Writes());
  SyscallOverride<SpliceFn> scripted(g_sys.splice, ScriptedSplice);
  EXPECT_EQ(g_fromSocket.calls + g_toFile.calls, 0);

  struct Case {
    const char* name;
    SpliceSide fromSocket, toFile;
  };
  const Case cases[] = {
      {"whole", {}, {}},
      {"partial, mid-sector", {1000, 0, 0, 0}, {700, 0, 0, 0}},
      {"socket side unusable", {0, 1, 0, 0}, {}},
      {"socket side gives out later", {300, 3, 0, 0}, {}},
      {"file side failing", {}, {0, 0, 1, 0}},
      {"file side failing now and then", {}, {900, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fromSocket = c.fromSocket;
    g_toFile = c.toFile;
    ExpectSame(ServeWrites({false, true}, Writes()), copied);
    EXPECT_GT(g_fromSocket.calls, 0);
    if (c.fromSocket.failAt == 0) {
      EXPECT_GT(g_toFile.calls, 0);
    }
  }
  EXPECT_TRUE(testsupport::g_recorder.questions.empty());
}

// The stream ends inside a payload that would be spliced: as when it is
// copied, nothing of that write reaches the file.
TEST_F(ServerSpliceTest, StreamEndingInsideASplicedPayloadWritesNothingOfIt) {
  const std::string full = Writes();
  // Up to the middle of the 64-sector rewrite at partition sector 10.
  std::string cut;
  const std::string marker = Request(1, 104, 10 * kSector, 64 * kSector);
  const size_t at = full.find(marker);
  ASSERT_NE(at, std::string::npos);
  cut = full.substr(0, at + marker.size() + 20000);
  const Outcome copied = ServeWrites({false, false}, cut);
  SyscallOverride<SpliceFn> counted(g_sys.splice, ScriptedSplice);
  ExpectSame(ServeWrites({false, true}, cut), copied);
  EXPECT_GT(g_fromSocket.calls, 0);
}

// A rewrite spliced from the socket into the file is in the file when a
// flush after it, or its own FUA, syncs the file.
TEST_F(ServerSpliceTest, SplicedRewritesAreInTheFileWhenSynced) {
  SyscallOverride<SpliceFn> scripted(g_sys.splice, ScriptedSplice);
  for (bool fua : {false, true}) {
    SCOPED_TRACE(fua ? "FUA" : "a flush after it");
    testsupport::SyncProbe probe;
    g_fromSocket = g_toFile = SpliceSide{};
    disk_->close(disk_);
    BuildFiles();
    disk_ = MustOpen(dir_.File("child.cow"), true);
    // The first write, too small for the pipe, renews the generation.
    std::string requests = Request(1, 1, 48 * kSector, kSector) + PatternSectors(19, 48, 1);
    requests += Request(fua ? 1 | 1u << 16 : 1, 2, 48 * kSector, 64 * kSector) + PatternSectors(20, 48, 64);
    std::string expected = Reply(0, 1) + Reply(0, 2);
    if (!fua) {
      requests += Request(3, 3, 0, 0);
      expected += Reply(0, 3);
    }
    EXPECT_TRUE(Serve({false, true}, requests, false) == expected);
    EXPECT_GT(g_toFile.calls, 0);
    EXPECT_GT(probe.calls, 0);
    EXPECT_TRUE(probe.LastContent() == testsupport::ReadFile(dir_.File("child.cow")));
  }
}

}  // namespace
