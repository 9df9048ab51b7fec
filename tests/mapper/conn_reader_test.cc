// The buffered request-stream reader: whatever sizes the socket's reads come
// in, the pieces handed out are the stream's bytes in order, and the end of
// the stream or a failed read ends it as a plain exact read would.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "export/conn_reader.h"
#include "platform/syscall.h"

namespace {

// The stream behind the fake read: its bytes, where the next read starts,
// and the positions at which a read stops short (as a socket's reads do
// when the bytes arrive in parts).
struct FakeStream {
  std::string bytes;
  size_t pos = 0;
  std::vector<size_t> cuts;  // ascending
  size_t chunk = 0;          // when not 0: no read returns more
  int failAt = -1;           // the read call, counted from 0, that fails with EIO
  int calls = 0;
};
FakeStream* g_stream = nullptr;

ssize_t FakeRead(int, void* buf, size_t count) {
  FakeStream& s = *g_stream;
  if (s.calls++ == s.failAt) {
    errno = EIO;
    return -1;
  }
  size_t limit = s.bytes.size();
  for (size_t cut : s.cuts) {
    if (cut > s.pos) {
      limit = std::min(limit, cut);
      break;
    }
  }
  size_t n = std::min(count, limit - s.pos);
  if (s.chunk != 0) n = std::min(n, s.chunk);
  std::memcpy(buf, s.bytes.data() + s.pos, n);
  s.pos += n;
  return static_cast<ssize_t>(n);
}

class ConnReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_stream = &stream_;
    g_sys.read = FakeRead;
  }
  void TearDown() override {
    Syscall_Reset("read");
    g_stream = nullptr;
  }

  // Pieces as the server asks for them: requests of 28 bytes and payloads
  // of several sizes, some larger than the reader's buffer.
  static std::vector<size_t> Pieces() { return {28, 512, 28, 28, 0, 28, 4096, 28, 100, 28, 3, 28}; }

  void MakeStream() {
    stream_ = FakeStream{};
    size_t total = 0;
    for (size_t n : Pieces()) total += n;
    for (size_t i = 0; i < total; ++i) stream_.bytes.push_back(static_cast<char>(i * 7 + i / 251));
  }

  // Reads every piece through a reader of `capacity` bytes and checks it.
  void ExpectPieces(size_t capacity) {
    ConnReader reader(0, capacity);
    size_t at = 0;
    for (size_t n : Pieces()) {
      std::string got(n, '\0');
      ASSERT_TRUE(reader.Read(got.data(), n)) << "piece at " << at;
      ASSERT_EQ(got, stream_.bytes.substr(at, n)) << "piece at " << at;
      at += n;
    }
    char extra;
    EXPECT_FALSE(reader.Read(&extra, 1));  // the stream has ended
    EXPECT_EQ(stream_.pos, stream_.bytes.size());
  }

  FakeStream stream_;
};

TEST_F(ConnReaderTest, PiecesAreTheStreamWhereverItsReadsStop) {
  for (size_t capacity : {size_t{64}, size_t{4096}, ConnReader::kDefaultCapacity}) {
    SCOPED_TRACE(capacity);
    MakeStream();
    const size_t total = stream_.bytes.size();
    for (size_t cut = 1; cut < total; ++cut) {
      SCOPED_TRACE(cut);
      stream_.pos = 0;
      stream_.cuts = {cut};
      ExpectPieces(capacity);
    }
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{28}, size_t{29}, size_t{511}}) {
      SCOPED_TRACE(chunk);
      stream_.pos = 0;
      stream_.cuts.clear();
      stream_.chunk = chunk;
      ExpectPieces(capacity);
    }
  }
}

TEST_F(ConnReaderTest, FewReadsForManySmallPieces) {
  MakeStream();
  ExpectPieces(size_t{64} << 10);
  // The whole stream in one read, and one more that finds its end.
  EXPECT_EQ(stream_.calls, 2);
}

TEST_F(ConnReaderTest, StreamEndingOrFailingInsideAPieceAnswersFalse) {
  MakeStream();
  stream_.bytes.resize(28 + 300);  // the 512-byte payload is cut short
  ConnReader reader(0, 64);
  std::string got(512, '\0');
  ASSERT_TRUE(reader.Read(got.data(), 28));
  EXPECT_FALSE(reader.Read(got.data(), 512));

  MakeStream();
  stream_.chunk = 10;
  stream_.failAt = 2;
  ConnReader failing(0, 64);
  EXPECT_FALSE(failing.Read(got.data(), 28));
  EXPECT_EQ(stream_.calls, 3);
}

TEST_F(ConnReaderTest, ZeroBytesNeedNoRead) {
  MakeStream();
  ConnReader reader(0, 64);
  EXPECT_TRUE(reader.Read(nullptr, 0));
  EXPECT_EQ(stream_.calls, 0);
}

TEST_F(ConnReaderTest, TakeBufferedHandsOutOnlyWhatIsThere) {
  MakeStream();
  stream_.cuts = {40};
  ConnReader reader(0, 64);
  char head[28];
  ASSERT_TRUE(reader.Read(head, sizeof head));
  EXPECT_EQ(reader.Buffered(), 12u);
  std::string rest(512, '\0');
  EXPECT_EQ(reader.TakeBuffered(rest.data(), rest.size()), 12u);
  EXPECT_EQ(rest.substr(0, 12), stream_.bytes.substr(28, 12));
  EXPECT_EQ(reader.Buffered(), 0u);
  EXPECT_EQ(stream_.calls, 1);
  // Reading goes on from the socket where the buffer ended.
  ASSERT_TRUE(reader.Read(rest.data(), 500));
  EXPECT_EQ(rest.substr(0, 500), stream_.bytes.substr(40, 500));
}

}  // namespace
