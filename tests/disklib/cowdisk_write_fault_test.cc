// Failed and interrupted writes of COW disks. Each write call of a request
// and of the close after it is failed in turn and retried; each is made the
// last one of a process that stops there, with nothing or a part of it
// written; and a process writing a stream of requests is killed at random
// moments. Afterwards the file must open cleanly and every sector must read
// as its old or its new contents. Every case runs for a handle whose user
// flushes (table entries held until a flush) and for one whose user never
// does (entries written at once).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "disklib/cowdisk.h"
#include "tests/disklib/cow_write_test_util.h"

namespace {

using testsupport::g_recorder;
using cowwrite::Fault;
using cowwrite::g_writes;
using cowwrite::kCrashedStatus;
using cowwrite::kSector;
using cowwrite::OldOrNew;
using cowwrite::Overlay;
using cowwrite::RunForked;
using cowwrite::SameBytes;
using cowwrite::WithoutGeneration;
using testsupport::CowBuilder;
using testsupport::PatternSectors;
using testsupport::ReadFile;

constexpr uint32_t kRange = 512 * 32;  // sectors of one root entry at G = 32

// One request into freshly built files: "root.cow", and for a child
// "child.cow" over it.
struct Scenario {
  const char* name;
  bool child;
  CowBuilder root;
  CowBuilder (*makeChild)(const std::string& rootName);
  uint32_t first;
  std::string bytes;
};

std::string WithZeroSectors(std::string bytes, uint32_t at, uint32_t count) {
  bytes.replace(size_t{at} * kSector, size_t{count} * kSector, size_t{count} * kSector, '\0');
  return bytes;
}

const Scenario& ScenarioNamed(int i) {
  static const Scenario scenarios[] = {
      // Two partial grains, a new table and root entry.
      {"FirstWriteIntoAFreshRoot", false, CowBuilder::Root(4, 16, 32), nullptr, 20, PatternSectors(5, 20, 40)},
      // A partial grain copied from the parent, a stored grain, a whole new
      // grain and another partial one, into an existing table.
      {"ChildOverParentData", true, CowBuilder::Root(4, 16, 32).Store(0, PatternSectors(1, 0, 256)),
       [](const std::string& rootName) {
         return CowBuilder::Child(rootName, 2048, 1).Store(64, PatternSectors(2, 64, 32));
       },
       50, PatternSectors(5, 50, 100)},
      // The ranges of two root entries, one with a table, one without; a
      // grain of zeros among them is skipped.
      {"AcrossTwoRootEntries", false, CowBuilder::Root(17, 16, 64).Store(16000, PatternSectors(1, 16000, 64)), nullptr,
       kRange - 80, WithZeroSectors(PatternSectors(5, kRange - 80, 140), 48, 32)},
      // The first two, in files marked for aligned placement: the new
      // table and grains land past holes.
      {"FirstWriteIntoAnAlignedRoot", false, CowBuilder::Root(4, 16, 32).SetAlignMark(8), nullptr, 20,
       PatternSectors(5, 20, 40)},
      {"AlignedChildOverParentData", true, CowBuilder::Root(4, 16, 32).Store(0, PatternSectors(1, 0, 256)),
       [](const std::string& rootName) {
         return CowBuilder::Child(rootName, 2048, 1).SetPlacement(8).SetAlignMark(8).Store(64, PatternSectors(2, 64, 32));
       },
       50, PatternSectors(5, 50, 100)},
  };
  return scenarios[i];
}

class CowWriteFaultTest : public cowwrite::CowWriteTestBase,
                          public ::testing::WithParamInterface<std::tuple<int, bool>> {
 protected:
  const Scenario& s() const { return ScenarioNamed(std::get<0>(GetParam())); }
  bool neverFlushed() const { return std::get<1>(GetParam()); }
  std::string Target() const { return File(s().child ? "child.cow" : "root.cow"); }

  // Builds the files; answers the disk as it reads before the request.
  std::string Build() {
    s().root.WriteTo(File("root.cow"));
    if (s().child) s().makeChild(File("root.cow")).WriteTo(File("child.cow"));
    return ReadDisk(Target());
  }

  // Opens, writes the request and closes, with write call `at` disturbed by
  // `fault`. Answers the write's result; *calls gets the number of write
  // calls made by the write and the close.
  int WriteRequest(int at, Fault fault, int* calls) {
    DiskHandle* disk = OpenUnlocked(Target(), true);
    if (disk == nullptr) return -1;
    Disk_SetNeverFlushed(disk, neverFlushed());
    g_writes = {.calls = 0, .at = at, .fault = fault};
    int rc = Write(disk, s().first, s().bytes);
    disk->close(disk);
    *calls = g_writes.calls;
    g_writes.at = 0;
    return rc;
  }

  // The file as the undisturbed request leaves it, without its generation,
  // and the number of write calls the request makes.
  void CleanRun(std::string* file, int* calls) {
    Build();
    ASSERT_EQ(WriteRequest(0, Fault::kError, calls), 0);
    *file = WithoutGeneration(ReadFile(Target()));
  }
};

// Write call 1 is the generation's, which only warns; every later one asks,
// and Retry writes it again. The file ends as without the failure.
TEST_P(CowWriteFaultTest, RetryAfterAFailedWriteFinishesTheRequest) {
  std::string clean;
  int cleanCalls = 0;
  ASSERT_NO_FATAL_FAILURE(CleanRun(&clean, &cleanCalls));
  ASSERT_GE(cleanCalls, 4);
  for (Fault fault : {Fault::kError, Fault::kShort}) {
    for (int at = 1; at <= cleanCalls; ++at) {
      SCOPED_TRACE(testing::Message() << "write call " << at << (fault == Fault::kShort ? " short" : " failed"));
      const std::string want = Overlay(Build(), s().first, s().bytes);
      g_recorder.questions.clear();
      g_recorder.questionAnswers = {0};
      testing::internal::CaptureStderr();
      int calls = 0;
      EXPECT_EQ(WriteRequest(at, fault, &calls), 0);
      const std::string warnings = testing::internal::GetCapturedStderr();
      if (at == 1) {
        EXPECT_EQ(warnings, "Warning: Failure to update generation \n");
        EXPECT_TRUE(g_recorder.questions.empty());
        EXPECT_EQ(calls, cleanCalls);
      } else {
        EXPECT_EQ(warnings, "");
        ASSERT_EQ(g_recorder.questions.size(), 1u);
        // A write cut short names the want of room, as a failed one does.
        const char* reason = "(write: No space left on device)";
        EXPECT_NE(g_recorder.questions[0].text.find(reason), std::string::npos) << g_recorder.questions[0].text;
        EXPECT_EQ(calls, cleanCalls + 1);
        EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(Target())), clean));
      }
      EXPECT_TRUE(SameBytes(ReadDisk(Target()), want));
    }
  }
}

// A process that stops at any write call, having written nothing or whole
// sectors of it, leaves a file that opens cleanly, reads every sector old or
// new, and takes the request again.
TEST_P(CowWriteFaultTest, StopAtAnyWriteLeavesOldOrNewSectors) {
  std::string clean;
  int cleanCalls = 0;
  ASSERT_NO_FATAL_FAILURE(CleanRun(&clean, &cleanCalls));
  const std::string rootBytes = s().root.Build().bytes;
  for (Fault fault : {Fault::kCrash, Fault::kTorn}) {
    for (int at = 1; at <= cleanCalls; ++at) {
      SCOPED_TRACE(testing::Message() << "stopped at write call " << at << (fault == Fault::kTorn ? ", torn" : ""));
      const std::string old = Build();
      const std::string want = Overlay(old, s().first, s().bytes);
      int calls = 0;
      ASSERT_EQ(RunForked([&] { WriteRequest(at, fault, &calls); }), kCrashedStatus);
      EXPECT_TRUE(OldOrNew(ReadDisk(Target()), old, want));
      if (s().child) {
        EXPECT_TRUE(SameBytes(ReadFile(File("root.cow")), rootBytes));
      }
      ASSERT_EQ(WriteRequest(0, Fault::kError, &calls), 0) << Pending();
      EXPECT_TRUE(SameBytes(ReadDisk(Target()), want));
    }
  }
}

void PostToStderr(MsgSeverity, const char*, const char* text) { std::fprintf(stderr, "%s\n", text); }

TEST_P(CowWriteFaultTest, AbortAfterAFailedWriteWarnsAndEndsTheProcess) {
  std::string clean;
  int cleanCalls = 0;
  ASSERT_NO_FATAL_FAILURE(CleanRun(&clean, &cleanCalls));
  const std::string old = Build();
  const std::string name = Target();
  EXPECT_EXIT(
      {
        MsgCallbacks cb = testsupport::MsgRecorder::Callbacks();  // answers Abort
        cb.post = PostToStderr;
        Msg_SetCallbacks(&cb);
        int calls = 0;
        WriteRequest(cleanCalls, Fault::kError, &calls);
      },
      testing::ExitedWithCode(255),
      "^File " + name + " may be corrupted\\.\nPanic: Exiting because of failed disk operation\\.\n$");
  EXPECT_TRUE(OldOrNew(ReadDisk(name), old, Overlay(old, s().first, s().bytes)));
}

INSTANTIATE_TEST_SUITE_P(Requests, CowWriteFaultTest, ::testing::Combine(::testing::Range(0, 5), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(ScenarioNamed(std::get<0>(info.param)).name) +
                                  (std::get<1>(info.param) ? "NeverFlushed" : "Flushed");
                         });

// ---------------------------------------------------------------------------
// A stream of writes killed at random moments.

constexpr uint32_t kStreamCapacity = 20 * 16 * 64;  // a root entry and a quarter
constexpr int kStreamWrites = 400;
constexpr int kKills = 24;

struct StreamWrite {
  uint32_t first;
  uint32_t count;
  bool zeros;
};

// Requests of 1 to 256 sectors, half of them about the border of the two
// root entries, one in eight all zeros.
std::vector<StreamWrite> MakeStream(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<StreamWrite> stream;
  for (int i = 0; i < kStreamWrites; ++i) {
    const uint32_t count = 1 + rng() % 256;
    const uint32_t first = rng() % 2 ? kRange - 256 + rng() % 512 : rng() % (kStreamCapacity - count);
    stream.push_back({first, count, rng() % 8 == 0});
  }
  return stream;
}

constexpr uint32_t kStreamMark = 0x5EC70000;

// Sector s as write w leaves it: words that name the write and the sector.
void FillStreamSector(int w, uint32_t s, uint32_t* words) {
  words[0] = kStreamMark + static_cast<uint32_t>(w);
  words[1] = s;
  for (uint32_t i = 2; i < kSector / 4; ++i) words[i] = (static_cast<uint32_t>(w) * 2654435761u) ^ (s * 128 + i);
}

std::string StreamBytes(int w, const StreamWrite& sw) {
  std::string bytes(size_t{sw.count} * kSector, '\0');
  if (!sw.zeros) {
    for (uint32_t i = 0; i < sw.count; ++i) {
      FillStreamSector(w, sw.first + i, reinterpret_cast<uint32_t*>(bytes.data() + size_t{i} * kSector));
    }
  }
  return bytes;
}

// What each sector of a disk read shows: the stream write whose pattern it
// holds, or -1; whether it holds zeros; whether it holds its old contents.
struct SectorSeen {
  int writer;
  bool zero;
  bool old;
};

std::vector<SectorSeen> Classify(const std::string& got, const std::string& old) {
  std::vector<SectorSeen> seen(got.size() / kSector);
  uint32_t words[kSector / 4];
  for (uint32_t s = 0; s < seen.size(); ++s) {
    const char* sector = got.data() + size_t{s} * kSector;
    seen[s].old = old.compare(size_t{s} * kSector, kSector, sector, kSector) == 0;
    seen[s].zero = std::string_view(sector, kSector).find_first_not_of('\0') == std::string_view::npos;
    uint32_t mark;
    std::memcpy(&mark, sector, 4);
    const int w = static_cast<int>(mark - kStreamMark);
    seen[s].writer = -1;
    if (w >= 0 && w < kStreamWrites) {
      FillStreamSector(w, s, words);
      if (std::memcmp(words, sector, kSector) == 0) seen[s].writer = w;
    }
  }
  return seen;
}

// True when some k >= done explains what is seen: writes before k complete,
// each sector of write k old or new, nothing of later writes.
bool ExplainedByAPrefix(const std::vector<StreamWrite>& stream, const std::vector<SectorSeen>& seen, int done) {
  std::vector<int> last(seen.size(), -1);  // the last write before k covering each sector
  auto holds = [&](uint32_t s, int w) {
    if (w < 0) return seen[s].old;
    return stream[w].zeros ? seen[s].zero : seen[s].writer == w;
  };
  for (int k = 0; k <= kStreamWrites; ++k) {
    if (k >= done) {
      bool all = true;
      for (uint32_t s = 0; all && s < seen.size(); ++s) {
        const bool inK = k < kStreamWrites && s >= stream[k].first && s < stream[k].first + stream[k].count;
        all = holds(s, last[s]) || (inK && holds(s, k));
      }
      if (all) return true;
    }
    if (k < kStreamWrites) {
      for (uint32_t s = stream[k].first; s < stream[k].first + stream[k].count; ++s) last[s] = k;
    }
  }
  return false;
}

// For a user that flushes: true when every sector holds what the writes
// before the last finished flush (`flushed` of them) left there, or what
// one of the later writes put there. A killed process may lose the later
// writes into new grains, whose entries were held, while later writes into
// grains stored before survive.
bool ExplainedByTheLastFlush(const std::vector<StreamWrite>& stream, const std::vector<SectorSeen>& seen,
                             int flushed) {
  auto covers = [&](int w, uint32_t s) { return s >= stream[w].first && s < stream[w].first + stream[w].count; };
  auto holds = [&](uint32_t s, int w) {
    if (w < 0) return seen[s].old;
    return stream[w].zeros ? seen[s].zero : seen[s].writer == w;
  };
  for (uint32_t s = 0; s < seen.size(); ++s) {
    int last = -1;
    for (int w = 0; w < flushed; ++w) {
      if (covers(w, s)) last = w;
    }
    bool explained = holds(s, last);
    for (int w = flushed; !explained && w < kStreamWrites; ++w) explained = covers(w, s) && holds(s, w);
    if (!explained) return false;
  }
  return true;
}

// A user that flushes does so after every kFlushEvery-th write.
constexpr int kFlushEvery = 37;

class CowWriteKillTest : public cowwrite::CowWriteTestBase,
                         public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(CowWriteKillTest, KilledStreamLeavesEachSectorOldOrNew) {
  const bool child = std::get<0>(GetParam());
  const bool neverFlushed = std::get<1>(GetParam());
  const std::string root = File("root.cow"), child_name = File("child.cow"), target = child ? child_name : root;
  const CowBuilder rootBuilder = CowBuilder::Root(20, 16, 64)
                                     .Store(0, PatternSectors(1, 0, 600))
                                     .Store(kRange - 100, PatternSectors(1, kRange - 100, 300));
  const std::string rootBytes = rootBuilder.Build().bytes;
  const std::string childBytes =
      CowBuilder::Child(root, kStreamCapacity, 1).Store(kRange - 40, PatternSectors(2, kRange - 40, 64)).Build().bytes;
  testsupport::WriteFile(root, rootBytes);
  if (child) testsupport::WriteFile(child_name, childBytes);
  const std::string old = ReadDisk(target);
  ASSERT_FALSE(old.empty());

  std::mt19937 rng(child ? 7 : 8);
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    testsupport::WriteFile(target, child ? childBytes : rootBytes);
    const std::vector<StreamWrite> stream = MakeStream(1000 + kill);
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(progress[0]);
      DiskHandle* disk = Disk_OpenWithoutLock(target.c_str(), true);
      if (disk == nullptr) _exit(2);
      Disk_SetNeverFlushed(disk, neverFlushed);
      for (int w = 0; w < kStreamWrites; ++w) {
        const std::string bytes = StreamBytes(w, stream[w]);
        if (disk->write(disk, stream[w].first, stream[w].count, bytes.data()) != 0) _exit(3);
        if (!neverFlushed && w % kFlushEvery == kFlushEvery - 1 && Disk_Flush(disk) != 0) _exit(5);
        if (::write(progress[1], "w", 1) != 1) _exit(4);
      }
      disk->close(disk);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(progress[1]);
    // Kill after a random number of finished writes and a random pause.
    const int wait = static_cast<int>(rng() % kStreamWrites);
    int done = 0;
    char c;
    while (done < wait && ::read(progress[0], &c, 1) == 1) ++done;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    while (::read(progress[0], &c, 1) == 1) ++done;
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "status " << status;

    const std::string got = ReadDisk(target);
    ASSERT_EQ(got.size(), old.size());
    if (neverFlushed) {
      EXPECT_TRUE(ExplainedByAPrefix(stream, Classify(got, old), done)) << done << " writes done";
    } else {
      const int flushed = done / kFlushEvery * kFlushEvery;
      EXPECT_TRUE(ExplainedByTheLastFlush(stream, Classify(got, old), flushed)) << flushed << " writes flushed";
    }
    if (child) {
      EXPECT_TRUE(SameBytes(ReadFile(root), rootBytes));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RootAndChild, CowWriteKillTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Child" : "Root") +
                                  (std::get<1>(info.param) ? "NeverFlushed" : "Flushed");
                         });

}  // namespace
