// The console reader over a fake input stream.
#include "msg/console_input.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/msg/msg_test_support.h"
#include "tests/support/test_support.h"

namespace {

// Feeds the console reader fixed text from temporary files, and input from a pipe where a signal
// has to interrupt a blocked read. The table tests check what kind of result a call gives, the
// value it delivers and what it leaves in the stream, because the next read starts from there. The
// test owns the stream and the reader only borrows it, so a new reader can go on where another
// stopped. The last test counts the wait hooks in two shared counters, by which its writer thread
// times the signal and the answer.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A stream that yields `text` and then ends.
File Input(const std::string& text) {
  File f(std::tmpfile());
  if (f == nullptr) return f;
  std::fwrite(text.data(), 1, text.size(), f.get());
  // The write leaves the position at the end. Without the rewind the reader would meet the end of
  // the input at once, and C requires a repositioning between writing and reading one stream.
  std::rewind(f.get());
  return f;
}

TEST(ConsoleInputTest, ReadIntLikeADecimalConversion) {
  const struct {
    const char* input;
    ConsoleRead read;
    // Numbers outside the range of int stop at the nearest limit with all their digits consumed:
    // 99999999999999999999 gives INT_MAX and leaves just the newline.
    int value;
    // The character that ends a number stays in the stream, but a sign once read does not come
    // back: "-x\n" leaves "x\n", while "x1\n" stays whole.
    const char* rest;
  } cases[] = {
      {"42\n", ConsoleRead::kValue, 42, "\n"},
      {" \n\t 7 words\n", ConsoleRead::kValue, 7, " words\n"},
      {"-1\n", ConsoleRead::kValue, -1, "\n"},
      {"+3x", ConsoleRead::kValue, 3, "x"},
      {"12", ConsoleRead::kValue, 12, ""},
      {"0002", ConsoleRead::kValue, 2, ""},
      {"99999999999999999999\n", ConsoleRead::kValue, INT_MAX, "\n"},
      {"-99999999999999999999", ConsoleRead::kValue, INT_MIN, ""},
      {"2147483647", ConsoleRead::kValue, INT_MAX, ""},
      {"-2147483648", ConsoleRead::kValue, INT_MIN, ""},
      {"x1\n", ConsoleRead::kOther, 0, "x1\n"},
      {"-x\n", ConsoleRead::kOther, 0, "x\n"},
      {"-\n", ConsoleRead::kOther, 0, "\n"},
      {"", ConsoleRead::kEnd, 0, ""},
      {" \n\n ", ConsoleRead::kEnd, 0, ""},
      {"-", ConsoleRead::kOther, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    File f = Input(c.input);
    ASSERT_NE(f, nullptr);
    int value = 0;
    EXPECT_EQ(ConsoleInput(f.get()).ReadInt(&value), c.read);
    if (c.read == ConsoleRead::kValue) {
      EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(msgtest::RestOfInput(f.get()), c.rest);
  }
}

TEST(ConsoleInputTest, ReadWordStopsBeforeWhiteSpace) {
  const struct {
    const char* input;
    // The longest word accepted, inclusive: "exactly" has 7 letters and passes with 7. "toolong"
    // with 6 is refused, yet consumed up to the tab.
    size_t max;
    ConsoleRead read;
    const char* word;
    const char* rest;
  } cases[] = {
      {"\n  a.cow rest\n", 10, ConsoleRead::kValue, "a.cow", " rest\n"},
      {"end", 10, ConsoleRead::kValue, "end", ""},
      {"exactly\n", 7, ConsoleRead::kValue, "exactly", "\n"},
      {"toolong\tnext", 6, ConsoleRead::kOther, "", "\tnext"},
      {" \n", 10, ConsoleRead::kEnd, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    File f = Input(c.input);
    ASSERT_NE(f, nullptr);
    // The old content shows that a refused word empties the string instead of leaving it as it
    // was.
    std::string word = "stale";
    EXPECT_EQ(ConsoleInput(f.get()).ReadWord(&word, c.max), c.read);
    if (c.read != ConsoleRead::kEnd) {
      EXPECT_EQ(word, c.word);
    }
    EXPECT_EQ(msgtest::RestOfInput(f.get()), c.rest);
  }
}

TEST(ConsoleInputTest, DiscardLineStopsAtTheNewlineOrTheEnd) {
  File f = Input("rest of line\nnext\nlast");
  ASSERT_NE(f, nullptr);
  ConsoleInput in(f.get());
  EXPECT_TRUE(in.DiscardLine());
  int c = 0;
  EXPECT_EQ(in.ReadChar(&c), ConsoleRead::kValue);
  EXPECT_EQ(c, 'n');
  EXPECT_TRUE(in.DiscardLine());
  // "last" has no newline behind it, so the call consumes it and reports the end.
  EXPECT_FALSE(in.DiscardLine());
  EXPECT_FALSE(in.DiscardLine());  // and keeps saying so
  EXPECT_EQ(in.ReadChar(&c), ConsoleRead::kEnd);
}

TEST(ConsoleInputTest, ReadCharTakesWhiteSpaceToo) {
  File f = Input("\ny");
  ASSERT_NE(f, nullptr);
  ConsoleInput in(f.get());
  int c = 0;
  EXPECT_EQ(in.ReadChar(&c), ConsoleRead::kValue);
  EXPECT_EQ(c, '\n');
  EXPECT_EQ(in.ReadChar(&c), ConsoleRead::kValue);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(in.ReadChar(&c), ConsoleRead::kEnd);
}

TEST(ConsoleInputTest, AFreshReaderContinuesWhereTheLastStopped) {
  File f = Input("5 six\n");
  ASSERT_NE(f, nullptr);
  int value = 0;
  EXPECT_EQ(ConsoleInput(f.get()).ReadInt(&value), ConsoleRead::kValue);
  std::string word;
  // The blank behind the 5 was left in the stream, and this second reader skips it before the
  // word.
  EXPECT_EQ(ConsoleInput(f.get()).ReadWord(&word, 10), ConsoleRead::kValue);
  EXPECT_EQ(word, "six");
}

std::atomic<int> g_enters{0}, g_leaves{0};

// A read that a signal interrupts is not the end of the input: the reader
// reads again, the wait hooks running around every attempt, and gets the
// answer that comes later.
TEST(ConsoleInputTest, AnInterruptedReadIsNotTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  File f(fdopen(fds[0], "r"));
  ASSERT_NE(f, nullptr);
  // A handler without SA_RESTART, so the signal ends the blocked read.
  struct sigaction sa {}, old {};
  // An empty handler rather than SIG_IGN, since an ignored signal would not interrupt the read.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  g_enters = g_leaves = 0;
  ConsoleInput_SetWaitHooks({[] { ++g_enters; }, [] { ++g_leaves; }});

  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    // Once the reader sleeps in its read, interrupt it; answer once the
    // interrupted read has returned (an answer already there when the
    // reader wakes would be read instead of the interruption).
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    testsupport::WaitUntil([&] {
      std::string text = testsupport::ReadFile(stat);
      // The state letter follows the thread name in parentheses, as in "12 (name) S". The name may
      // itself hold a parenthesis, so the last one counts.
      size_t paren = text.rfind(')');
      // Sleeping alone is not enough, as the thread may sleep elsewhere before its read; the enter
      // hook must have run too.
      return g_enters > 0 && paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
    });
    pthread_kill(reader, SIGUSR2);
    testsupport::WaitUntil([] { return g_leaves > 0; });
    (void)!write(fds[1], "1\n", 2);
    close(fds[1]);
  });
  int value = 0;
  const ConsoleRead read = ConsoleInput(f.get()).ReadInt(&value);
  writer.join();
  // The hooks outlive this reader, so they are taken out before another test reads.
  ConsoleInput_SetWaitHooks({});
  sigaction(SIGUSR2, &old, nullptr);

  EXPECT_EQ(read, ConsoleRead::kValue);
  EXPECT_EQ(value, 1);
  EXPECT_GE(g_enters.load(), 3);  // the interrupted read, the digit, the newline after it
  EXPECT_EQ(g_enters.load(), g_leaves.load());
}

}  // namespace
