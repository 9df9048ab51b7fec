// The request module and the three front ends around it: one table of
// requests (commands, flags, ranges, a writable and a read-only export)
// with the errno each front end answers, the validation behind it, the
// FUA that answers a failed earlier flush, and reasons of failed disk
// calls that stay with their call instead of lingering in the process-wide
// message buffer.
#include "export/request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "export/export.h"
#include "export/nbd_wire.h"
#include "export/session.h"
#include "export/session_newstyle.h"
#include "export/transport.h"
#include "export/ublk.h"
#include "msg/msg.h"
#include "platform/unique_fd.h"
#include "tests/support/mem_disk.h"
#include "tests/support/nbd_test_client.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kSectors = 64;
constexpr uint64_t kEnd = uint64_t{kSectors} * kSector;
constexpr uint32_t kCmdWriteZeroes = 6;
constexpr uint32_t kCmdTrim = 4;

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

enum class Front { kOldstyle, kNewstyle };

// One session of `ex` over a socketpair, serving in its own thread until
// the client disconnects.
class Served {
 public:
  Served(Export* ex, Front front) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    client_.reset(pair[0]);
    server_.reset(pair[1]);
    thread_ = std::thread([this, ex, front] {
      Transport transport(server_.get());
      if (front == Front::kOldstyle) {
        ExportSession(ex, &transport).Serve();
      } else {
        NewstyleSession(ex, &transport, false, false).Serve();
      }
    });
  }
  ~Served() {
    if (!thread_.joinable()) return;
    const std::string bye = testsupport::EncodeRequest(testsupport::kNbdCmdDisconnect, 0, 0, 0);
    (void)Transport_SendAll(client_.get(), bye.data(), bye.size());
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Sends the request (and `payload` bytes of data behind it) and reads
  // the simple reply: its error word, or ~0 when none came. A read's data
  // is taken off the stream.
  uint32_t Ask(uint32_t type, uint64_t from, uint32_t len, size_t payload) {
    std::string r = testsupport::EncodeRequest(type, ++handle_, from, len);
    r.append(payload, 'w');
    if (!Transport_SendAll(client_.get(), r.data(), r.size())) return ~0u;
    uint8_t h[16];
    if (!ReadAll(client_.get(), h, sizeof h) || Get(h, 4) != testsupport::kNbdReplyMagic) return ~0u;
    const uint32_t err = static_cast<uint32_t>(Get(h + 4, 4));
    if (err == 0 && (type & 0xFFFF) == testsupport::kNbdCmdRead) {
      std::vector<uint8_t> data(len);
      if (!ReadAll(client_.get(), data.data(), data.size())) return ~0u;
    }
    return err;
  }

 private:
  UniqueFd client_, server_;
  std::thread thread_;
  uint64_t handle_ = 0;
};

// The answer of a ublk request, as an errno value (0 for its bytes).
int UblkErrno(Export* ex, uint8_t op, uint64_t from, uint32_t len, uint32_t flags) {
  std::vector<uint8_t> buf(64 << 10, 'u');
  const UblkIoDesc iod{uint32_t{op} | flags, len / kSector, from / kSector, 0};
  const int32_t answer = Ublk_Serve(ex, iod, buf.data(), static_cast<uint32_t>(buf.size()));
  return answer < 0 ? -answer : 0;
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<testsupport::MemDisk>(kSectors);
    disk_->FillPattern();
  }
  // A fresh export of the disk: the old-style stream's replies carry the
  // errno, as attach's do.
  std::unique_ptr<Export> Open(bool readOnly, ExportSettings settings = {}) {
    settings.errnoReplies = true;
    return std::make_unique<Export>(disk_->handle(), Extent{0, kSectors}, readOnly, settings);
  }

  std::unique_ptr<testsupport::MemDisk> disk_;
};

// What each front end answers each request with, on a writable and on a
// read-only export (-1: the front end cannot say it). The old-style stream
// and ublk count in sectors and refuse anything else; the new-style stream
// takes any byte range, zeroing and FUA on reads; a write past the end is
// ENOSPC to an NBD client but EINVAL to the kernel's ublk driver. Range
// faults come before read-only, so a write both out of range and to a
// read-only export is refused for its range (before the old-style stream
// reads its data).
TEST_F(RequestTest, EveryFrontEndAnswersTheTableOfRequests) {
  constexpr uint32_t R = testsupport::kNbdCmdRead, W = testsupport::kNbdCmdWrite, F = testsupport::kNbdCmdFlush;
  constexpr uint32_t Z = kCmdWriteZeroes, T = kCmdTrim, FUA = testsupport::kNbdCmdFlagFua;
  struct Case {
    const char* what;
    uint32_t type;  // the NBD type word: command and flags
    uint64_t from;
    uint32_t len;
    int oldErr, oldErrRO;      // old-style stream
    int newErr, newErrRO;      // new-style stream
    int ublkErr, ublkErrRO;    // ublk
  };
  const Case cases[] = {
      {"read", R, 0, 4096, 0, 0, 0, 0, 0, 0},
      {"read with FUA", R | FUA, 0, 4096, 0, 0, 0, 0, 0, 0},
      {"write", W, 4096, 4096, 0, EPERM, 0, EPERM, 0, EPERM},
      {"write with FUA", W | FUA, 0, 4096, 0, EPERM, 0, EPERM, 0, EPERM},
      {"write of nothing", W, 0, 0, 0, EPERM, 0, EPERM, 0, EPERM},
      {"flush", F, 0, 0, 0, 0, 0, 0, 0, 0},
      {"read of nothing at the end", R, kEnd, 0, 0, 0, 0, 0, 0, 0},
      {"read of the last sector", R, kEnd - 512, 512, 0, 0, 0, 0, 0, 0},
      {"read over the end", R, kEnd - 512, 1024, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL},
      {"write past the end", W, kEnd, 512, EINVAL, EINVAL, ENOSPC, ENOSPC, EINVAL, EINVAL},
      {"read from near 2^64", R, 0xFFFFFFFFFFFFFE00, 512, EINVAL, EINVAL, EINVAL, EINVAL, -1, -1},
      {"unaligned read", R, 1, 512, EINVAL, EINVAL, 0, 0, -1, -1},
      {"read of a partial sector", R, 0, 100, EINVAL, EINVAL, 0, 0, -1, -1},
      {"unaligned write", W, 3, 700, EINVAL, EINVAL, 0, EPERM, -1, -1},
      {"read longer than 32 MiB", R, 0, (32u << 20) + 512, EINVAL, EINVAL, EINVAL, EINVAL, -1, -1},
      {"read with an unknown flag", R | (1u << 20), 0, 512, 0, 0, EINVAL, EINVAL, -1, -1},
      {"zeroing", Z, 0, 4096, -1, -1, 0, EPERM, -1, -1},
      {"zeroing past the end", Z | FUA, kEnd - 512, 1024, -1, -1, ENOSPC, ENOSPC, -1, -1},
      {"trim", T, 1, 4095, -1, -1, 0, EPERM, -1, -1},
      {"trim with FUA", T | FUA, 0, kEnd, -1, -1, 0, EPERM, -1, -1},
      {"trim past the end", T, kEnd - 512, 1024, -1, -1, EINVAL, EINVAL, -1, -1},
      {"trim with NO_HOLE", T | (1u << 17), 0, 512, -1, -1, EINVAL, EINVAL, -1, -1},
  };
  for (const bool readOnly : {false, true}) {
    std::unique_ptr<Export> ex = Open(readOnly);
    auto oldstyle = std::make_unique<Served>(ex.get(), Front::kOldstyle);
    auto newstyle = std::make_unique<Served>(ex.get(), Front::kNewstyle);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (readOnly ? ", read-only" : ", writable"));
      const bool write = (c.type & 0xFFFF) == W;
      const int oldWant = readOnly ? c.oldErrRO : c.oldErr;
      const int newWant = readOnly ? c.newErrRO : c.newErr;
      const int ublkWant = readOnly ? c.ublkErrRO : c.ublkErr;
      testing::internal::CaptureStderr();
      if (oldWant >= 0) {
        // A write refused before its data leaves the data on the stream.
        const bool payload = write && (oldWant == 0 || oldWant == EPERM);
        EXPECT_EQ(oldstyle->Ask(c.type, c.from, c.len, payload ? c.len : 0), static_cast<uint32_t>(oldWant))
            << "old-style";
      }
      if (newWant >= 0) {
        EXPECT_EQ(newstyle->Ask(c.type, c.from, c.len, write ? c.len : 0), static_cast<uint32_t>(newWant))
            << "new-style";
      }
      if (ublkWant >= 0) {
        const uint8_t op = (c.type & 0xFFFF) == R ? UBLK_IO_OP_READ
                           : (c.type & 0xFFFF) == W ? UBLK_IO_OP_WRITE
                                                    : UBLK_IO_OP_FLUSH;
        const uint32_t flags = (c.type & FUA) != 0 ? UBLK_IO_F_FUA : 0;
        EXPECT_EQ(UblkErrno(ex.get(), op, c.from, c.len, flags), ublkWant) << "ublk";
      }
      const std::string warnings = testing::internal::GetCapturedStderr();
      // Only refusals warn, and only on the front ends that warn of them.
      if (oldWant <= 0 && newWant <= 0 && ublkWant <= 0) {
        EXPECT_EQ(warnings, "");
      }
    }
    // Both streams are still in step.
    EXPECT_EQ(oldstyle->Ask(R, 0, 512, 0), 0u);
    EXPECT_EQ(newstyle->Ask(R, 0, 512, 0), 0u);
  }
  EXPECT_EQ(disk_->outOfRange, 0);
}

// The one validation on its own: the first fault of each request, for a
// sector profile and a byte profile, and the errno of each fault.
TEST_F(RequestTest, ValidationFindsTheFirstFault) {
  const RequestProfile sectors = {32u << 20, kSector, true, "beyond\n"};
  const RequestProfile bytes = {32u << 20, 1, false, ""};
  std::unique_ptr<Export> rw = Open(false), ro = Open(true);
  using F = RequestFault;
  using O = RequestOp;
  struct Case {
    Request req;
    F sectorsRw, sectorsRo, bytesRw, bytesRo;
    int err;  // the errno of the writable sector export's fault
  };
  const Case cases[] = {
      {{O::kRead, 0, 0, kEnd}, F::kNone, F::kNone, F::kNone, F::kNone, 0},
      {{O::kWrite, REQUEST_FUA, 0, kEnd}, F::kNone, F::kReadOnly, F::kNone, F::kReadOnly, 0},
      {{O::kWrite, REQUEST_ONE, 0, 512}, F::kUnknownFlags, F::kUnknownFlags, F::kUnknownFlags, F::kUnknownFlags, EINVAL},
      {{O::kWrite, 0, 0, (32u << 20) + 1}, F::kTooLong, F::kTooLong, F::kTooLong, F::kTooLong, EINVAL},
      {{O::kWrite, 0, 512, 100}, F::kUnalignedLength, F::kUnalignedLength, F::kNone, F::kReadOnly, EINVAL},
      {{O::kRead, 0, 100, 512}, F::kUnalignedOffset, F::kUnalignedOffset, F::kNone, F::kNone, EINVAL},
      {{O::kWrite, 0, kEnd, 512}, F::kBeyondExport, F::kBeyondExport, F::kBeyondExport, F::kBeyondExport, EINVAL},
      {{O::kRead, 0, UINT64_MAX - 511, 1024}, F::kBeyondExport, F::kBeyondExport, F::kBeyondExport, F::kBeyondExport,
       EINVAL},
      {{O::kFlush, 0, UINT64_MAX, UINT64_MAX}, F::kNone, F::kNone, F::kNone, F::kNone, 0},
      {{O::kFlush, REQUEST_UNKNOWN, 0, 0}, F::kUnknownFlags, F::kUnknownFlags, F::kUnknownFlags, F::kUnknownFlags,
       EINVAL},
      {{O::kZero, REQUEST_FUA | REQUEST_NO_HOLE, 1, UINT32_MAX}, F::kBeyondExport, F::kBeyondExport, F::kBeyondExport,
       F::kBeyondExport, EINVAL},
      {{O::kZero, REQUEST_NO_HOLE, 1, kEnd - 1}, F::kNone, F::kReadOnly, F::kNone, F::kReadOnly, 0},
      {{O::kTrim, REQUEST_FUA, 0, kEnd}, F::kNone, F::kReadOnly, F::kNone, F::kReadOnly, 0},
      {{O::kTrim, REQUEST_NO_HOLE, 0, 512}, F::kUnknownFlags, F::kUnknownFlags, F::kUnknownFlags, F::kUnknownFlags,
       EINVAL},
      {{O::kTrim, 0, kEnd, 1}, F::kBeyondExport, F::kBeyondExport, F::kBeyondExport, F::kBeyondExport, EINVAL},
      {{O::kBlockStatus, REQUEST_ONE, 0, 0}, F::kNoLength, F::kNoLength, F::kNoLength, F::kNoLength, EINVAL},
      {{O::kBlockStatus, REQUEST_ONE, 7, UINT32_MAX}, F::kBeyondExport, F::kBeyondExport, F::kBeyondExport,
       F::kBeyondExport, EINVAL},
      {{O::kBlockStatus, REQUEST_NO_HOLE, 0, 512}, F::kUnknownFlags, F::kUnknownFlags, F::kUnknownFlags,
       F::kUnknownFlags, EINVAL},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(Request_Validate(rw.get(), sectors, c.req), c.sectorsRw);
    EXPECT_EQ(Request_Validate(ro.get(), sectors, c.req), c.sectorsRo);
    EXPECT_EQ(Request_Validate(rw.get(), bytes, c.req), c.bytesRw);
    EXPECT_EQ(Request_Validate(ro.get(), bytes, c.req), c.bytesRo);
    EXPECT_EQ(Request_Errno(c.sectorsRw), c.err);
  }
  EXPECT_EQ(Request_Errno(F::kReadOnly), EPERM);
  EXPECT_EQ(Request_Errno(F::kFlushFailed), EIO);
  EXPECT_EQ(Request_Errno(F::kDiskFailed, ENOSPC), ENOSPC);
}

// A failed flush fails every later flush and every FUA write and zeroing
// of the export with EIO, through each front end, whatever errno the disk
// gave; writes without FUA go on.
TEST_F(RequestTest, FuaAndFlushAnswerTheStickyFlushFailureEverywhere) {
  std::unique_ptr<Export> ex = Open(false);
  Served oldstyle(ex.get(), Front::kOldstyle), newstyle(ex.get(), Front::kNewstyle);
  disk_->flushAnswer = ENOSPC;
  testing::internal::CaptureStderr();
  EXPECT_EQ(UblkErrno(ex.get(), UBLK_IO_OP_FLUSH, 0, 0, 0), EIO);
  disk_->flushAnswer = 0;
  const uint32_t FUA = testsupport::kNbdCmdFlagFua;
  EXPECT_EQ(UblkErrno(ex.get(), UBLK_IO_OP_WRITE, 0, 512, UBLK_IO_F_FUA), EIO);
  EXPECT_EQ(UblkErrno(ex.get(), UBLK_IO_OP_WRITE, 0, 512, 0), 0);
  EXPECT_EQ(oldstyle.Ask(testsupport::kNbdCmdWrite | FUA, 0, 512, 512), NBD_EIO);
  EXPECT_EQ(oldstyle.Ask(testsupport::kNbdCmdFlush, 0, 0, 0), NBD_EIO);
  EXPECT_EQ(newstyle.Ask(testsupport::kNbdCmdWrite | FUA, 3, 512, 512), NBD_EIO);
  EXPECT_EQ(newstyle.Ask(kCmdWriteZeroes | FUA, 0, 512, 0), NBD_EIO);
  EXPECT_EQ(newstyle.Ask(kCmdTrim | FUA, 0, 512, 0), NBD_EIO);
  EXPECT_EQ(newstyle.Ask(kCmdTrim, 0, 512, 0), 0u);
  EXPECT_EQ(newstyle.Ask(testsupport::kNbdCmdFlush, 0, 0, 0), NBD_EIO);
  EXPECT_EQ(newstyle.Ask(testsupport::kNbdCmdWrite, 3, 512, 512), 0u);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(disk_->flushes, 1);  // the disk was asked once
  // Each refusal warned, with the first failure's errno.
  const std::string line = "Warning: Sent an error reply to a failed disk flush: No space left on device\n";
  size_t n = 0;
  for (size_t at = warnings.find(line); at != std::string::npos; at = warnings.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 8u) << warnings;
}

// A map of the disk's files that fails with a reason, as damaged tables do.
bool FailMap(DiskHandle*, uint32_t, uint32_t, std::vector<DiskExtent>*) {
  Msg_Append("msg.test.map", "The grain table cannot be read\n");
  return false;
}
const DiskStoredRuns kFailingRuns = {FailMap, FailMap, nullptr};

// A failed disk call's reason belongs to that call: a map that cannot be
// read, a flush that failed, leave nothing in the process-wide message
// buffer, so a later failure's warning (on any session or thread) says
// only its own reason.
TEST_F(RequestTest, AFailedCallsReasonDoesNotOutliveTheCall) {
  disk_->handle()->storedRuns = &kFailingRuns;
  disk_->onFlush = [] { Msg_Append("msg.test.flush", "The sync failed\n"); };
  Msg_Reset();
  ExportSettings settings;
  settings.sendfileReads = true;  // reads of 32 KiB and more map the files first
  std::unique_ptr<Export> ex = Open(false, settings);

  std::vector<DiskExtent> runs;
  EXPECT_FALSE(Backend_MapRead(ex.get(), 0, 8, &runs));
  EXPECT_FALSE(Msg_HasPending()) << Msg_PendingText();
  EXPECT_FALSE(Backend_MapRewrite(ex.get(), 0, 8, &runs));
  EXPECT_FALSE(Msg_HasPending()) << Msg_PendingText();
  disk_->flushAnswer = EIO;
  std::string why;
  EXPECT_EQ(Backend_Request(ex.get(), BackendOp::kFlush, 0, 0, nullptr, &why), EIO);
  EXPECT_EQ(why, "The sync failed\n");
  EXPECT_FALSE(Msg_HasPending()) << Msg_PendingText();

  // Over the old-style stream: a large read maps (and fails to), then
  // reads through the copy path; a large write maps a rewrite (and fails
  // to), then fails itself. Its warning gives the write's reason alone.
  Served oldstyle(ex.get(), Front::kOldstyle);
  testing::internal::CaptureStderr();
  EXPECT_EQ(oldstyle.Ask(testsupport::kNbdCmdRead, 0, 32 << 10, 0), 0u);
  disk_->failWrites = true;
  EXPECT_EQ(oldstyle.Ask(testsupport::kNbdCmdWrite, 0, 32 << 10, 32 << 10), NBD_EIO);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Sent an error reply to a failed disk write: Injected write failure\n");
  EXPECT_FALSE(Msg_HasPending()) << Msg_PendingText();
}

}  // namespace
