// A fixed request stream replayed through the export, compared with a
// capture recorded from an earlier build: every reply byte, every warning
// and every byte of the disk files afterwards (the generation word, new at
// each first write, blanked). A change of the server that alters a byte the
// client or the disk files see fails here, whichever data path it touched.
//
// To record the capture again (only when the wire or file bytes are meant
// to change): PELNIX_RECORD_REPLAY=1 ./mapper_tests --gtest_filter='ExportReplay*'
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/config.h"
#include "disklib/disk.h"
#include "mapper/partition.h"
#include "mapper/server.h"
#include "mapper/term.h"
#include "platform/unique_fd.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/mapper/served_chain.h"
#include "tests/support/nbd_test_client.h"
#include "tests/support/test_support.h"

namespace {

using cowtest::CowTest;
using testsupport::CowBuilder;
using testsupport::PatternSectors;

constexpr uint32_t kSector = DISK_SECTOR_SIZE;
constexpr size_t kParentNameOffset = 32;
constexpr size_t kParentNameLength = 1024;
constexpr size_t kGenerationOffset = 1060;
// The partition starts at sector 16 and claims 4000 sectors of a disk of
// 2048: requests inside it but beyond the disk are refused as well.
constexpr uint32_t kPartStart = 16;
constexpr uint32_t kPartSize = 4000;

std::string Request(uint32_t type, uint64_t handle, uint64_t from, uint32_t len) {
  return testsupport::EncodeRequest(type, handle, from, len);
}

std::string Write(uint64_t handle, uint32_t first, uint32_t count, uint8_t tag) {
  return Request(1, handle, uint64_t{first} * kSector, count * kSector) + PatternSectors(tag, first, count);
}

std::string Read(uint64_t handle, uint32_t first, uint32_t count) {
  return Request(0, handle, uint64_t{first} * kSector, count * kSector);
}

// Writes of new grains, of grains the parent holds (copied first), of the
// child's own grains (rewrites, spliced when large), reads of all of it at
// many sizes, and every refusal that keeps the stream in step. It ends with
// a refused write whose payload is then taken for a request.
std::string Stream() {
  std::string s;
  uint64_t h = 1;
  s += Read(h++, 0, 1);
  s += Read(h++, 0, 8);
  s += Read(h++, 40, 64);
  s += Read(h++, 100, 256);
  s += Write(h++, 300, 1, 1);      // a grain stored nowhere
  s += Write(h++, 0, 3, 2);        // the parent's grain, copied first
  s += Write(h++, 48, 64, 3);      // the child's own grains, 32 KiB
  s += Write(h++, 48, 256, 4);     // 128 KiB over own and new grains
  s += Write(h++, 48, 256, 5);     // the same again: a rewrite in place
  s += Write(h++, 60, 0, 0);       // no sectors
  s += Write(h++, 1008, 32, 6);
  s += Write(h++, 1968, 64, 7);
  s += Write(h++, 2025, 7, 8);     // the disk's last sectors
  s += Write(h++, 2028, 8, 9);     // inside the partition, past the disk
  s += Read(h++, 2028, 8);
  s += Read(h++, 2032, 1);         // past the disk
  s += Read(h++, kPartSize, 1);    // past the partition
  s += Request(0, h++, 4096, 0);   // no data
  s += Request(0, h++, 100, kSector);        // from unaligned
  s += Request(0, h++, 0, 1000);             // len unaligned
  s += Request(0, h++, 0, (32u << 20) + kSector);  // too large
  s += Request(99, h++, 0, 0);               // unknown command
  s += Request(0x10001, h++, 0, 0);          // a write with FUA, no data
  s += Request(3, h++, 0, 0);                // a flush
  s += Request(0x10001, h++, 200 * kSector, 8 * kSector) + PatternSectors(11, 200, 8);  // FUA
  s += Read(h++, 0, 2032);
  s += Read(h++, 500, 600);
  s += Read(h++, 47, 3);
  s += Read(h++, 0, 64);
  s += Write(h++, 100, 64, 10);
  s += Read(h++, 64, 128);
  s += Request(1, h++, 8 * kSector + 1, kSector) + std::string(kSector, 'w');  // refused, data left
  return s;
}

uint64_t Fnv(const std::string& bytes, size_t at, size_t len) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = at; i < at + len; ++i) {
    h ^= static_cast<uint8_t>(bytes[i]);
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(const std::string& bytes, size_t at, size_t len) {
  std::string out;
  char b[3];
  for (size_t i = at; i < at + len && i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(bytes[i]));
    out += b;
  }
  return out;
}

// A byte stream as text: its length and the hash of each 16 KiB piece.
std::string DescribeBytes(const std::string& name, const std::string& bytes) {
  std::string out = name + " length " + std::to_string(bytes.size()) + "\n";
  constexpr size_t kChunk = 16 << 10;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    char line[64];
    const size_t n = std::min(kChunk, bytes.size() - at);
    std::snprintf(line, sizeof line, "  %zu fnv %016llx\n", at, static_cast<unsigned long long>(Fnv(bytes, at, n)));
    out += line;
  }
  return out;
}

// The parent's name (a temporary directory) and the generation word are
// blanked.
std::string DescribeFile(const std::string& name, std::string bytes) {
  if (bytes.size() >= kGenerationOffset + 4) bytes.replace(kGenerationOffset, 4, 4, '\0');
  if (name == "child") bytes.replace(kParentNameOffset, kParentNameLength, kParentNameLength, '\0');
  return DescribeBytes("file " + name, bytes);
}

std::string Golden(const std::string& name) {
  return std::string(PELNIX_SOURCE_DIR) + "/tests/mapper/replay/" + name;
}

// Compares `text` with the capture `name`, or records it.
void ExpectCapture(const std::string& name, const std::string& text) {
  if (std::getenv("PELNIX_RECORD_REPLAY") != nullptr) {
    testsupport::WriteFile(Golden(name), text);
    return;
  }
  const std::string want = testsupport::ReadFile(Golden(name));
  if (text == want) return;
  // The first line that differs, not the whole text.
  size_t at = 0;
  while (at < text.size() && at < want.size() && text[at] == want[at]) ++at;
  const size_t line = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  ADD_FAILURE() << "capture " << name << " differs at byte " << at << ":\n  got:  "
                << text.substr(line, text.find('\n', line) - line) << "\n  want: "
                << want.substr(line, want.find('\n', line) - line);
}

class ExportReplay : public CowTest {
 protected:
  void SetUp() override {
    CowTest::SetUp();
    BuildFiles();
    part_.start = kPartStart;
    part_.size = kPartSize;
  }

  void BuildFiles() { BuildServedChain(dir_); }

  // Replies, warnings and files after the stream, as text.
  std::string Outcome(const std::string& replies, const std::string& warnings) {
    return DescribeBytes("replies", replies) + "warnings:\n" + warnings + DescribeFile("root", testsupport::ReadFile(dir_.File("root.cow"))) +
           DescribeFile("child", testsupport::ReadFile(dir_.File("child.cow")));
  }

  // The stream through the request loop over a socket pair.
  std::string ServeOverPair(bool readOnly, ServerDataPaths paths) {
    DiskHandle* disk = MustOpen(dir_.File("child.cow"), !readOnly);
    if (disk == nullptr) return "";
    testing::internal::CaptureStderr();
    const std::string replies = ServeOverSocketPair(
        Stream(), [&](int conn) { ServeRequestsUsing(disk, conn, &part_, readOnly, paths); });
    const std::string warnings = testing::internal::GetCapturedStderr();
    disk->close(disk);
    return Outcome(replies, warnings);
  }

  testsupport::TempDir dir_;
  PartitionRecord part_{};
};

// Both write paths give the capture's bytes. (Replies from the files may
// carry a later write's bytes when the client reads behind the server, as
// this one does, so they are compared elsewhere, in step.)
TEST_F(ExportReplay, WritableStreamGivesTheCapturedBytes) {
  const struct {
    const char* name;
    ServerDataPaths paths;
  } kPaths[] = {{"copies", {false, false}}, {"spliced writes", {false, true}}};
  for (const auto& p : kPaths) {
    SCOPED_TRACE(p.name);
    BuildFiles();
    const std::string text = ServeOverPair(false, p.paths);
    ExpectCapture("writable.txt", text);
  }
}

TEST_F(ExportReplay, ReadOnlyStreamGivesTheCapturedBytes) {
  ExpectCapture("readonly.txt", ServeOverPair(true, {false, true}));
}

// The whole connection over loopback TCP, greeting and size word first,
// with the default data paths.
TEST_F(ExportReplay, ConnectionGivesTheCapturedBytes) {
  DiskHandle* disk = MustOpen(dir_.File("child.cow"), true);
  ASSERT_NE(disk, nullptr);
  uint16_t port = 0;
  UniqueFd listen = testsupport::ListenOnLoopback(&port);
  ASSERT_TRUE(listen.valid());
  g_openDisk = disk;
  testing::internal::CaptureStderr();
  std::thread server([&] { ServeConnection(&part_, listen.get(), false, -1); });
  testsupport::NbdTestClient client(port);
  std::string greeting;
  uint32_t size = 0;
  const bool greeted = client.connected() && client.Handshake(&size, std::string(testsupport::kGreeting, 30), &greeting);
  const std::string requests = Stream();
  const bool sent = greeted && client.SendRaw(requests.data(), requests.size());
  if (sent) ::shutdown(client.fd(), SHUT_WR);
  const std::string replies = testsupport::ReadAll(client.fd());
  server.join();
  const std::string warnings = testing::internal::GetCapturedStderr();
  g_openDisk = nullptr;
  disk->close(disk);
  ASSERT_TRUE(sent);
  const std::string head = "greeting " + Hex(greeting, 0, greeting.size()) + " size " + std::to_string(size) + "\n";
  ExpectCapture("connection.txt", head + Outcome(replies, warnings));
}

}  // namespace
