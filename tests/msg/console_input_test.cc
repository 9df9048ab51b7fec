// The console reader over a fake input stream.
#include "msg/console_input.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/msg/msg_test_support.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A stream that yields `text` and then ends.
File Input(const std::string& text) {
  File f(std::tmpfile());
  if (f == nullptr) return f;
  std::fwrite(text.data(), 1, text.size(), f.get());
  std::rewind(f.get());
  return f;
}

TEST(ConsoleInputTest, ReadIntLikeADecimalConversion) {
  const struct {
    const char* input;
    ConsoleRead read;
    int value;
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
  EXPECT_EQ(ConsoleInput(f.get()).ReadWord(&word, 10), ConsoleRead::kValue);
  EXPECT_EQ(word, "six");
}

}  // namespace
