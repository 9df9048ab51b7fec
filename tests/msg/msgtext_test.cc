// Localised texts: the conversion check that decides whether a configured
// format may replace a built-in one, and the lookups.
#include "msg/msgtext.h"

#include <gtest/gtest.h>

#include "tests/msg/msg_test_support.h"

namespace {

// Drives the message-text functions directly, with no fixture and no texts configured. Pairs of
// formats run through MsgText_ConversionsMatch from one table, and the lookups are then compared
// with the built-in text the caller passed in. Arguments the module refuses are tried last,
// through death tests, because a panic ends the process that raises it.
TEST(MsgTextTest, ConfiguredFormatMustTakeTheSameArguments) {
  // `match` says whether `configured` reads the same arguments as `builtin`. In "%*d %.*s" against
  // "%*x %*s" each star reads an int of its own, so both sides read int, int, int, string. "%m"
  // reads no argument, so "%m and %s" reads only the string.
  const struct {
    const char* configured;
    const char* builtin;
    bool match;
  } cases[] = {
      // Rewording with the same conversions.
      {"Cannot open %s (%s)\n", "Failed to open disk %s: %s\n", true},
      {"no conversions", "none here either", true},
      {"", "", true},
      {"100%% done with %s", "%s", true},
      {"%-20.5s|%08.3f|%+d|% i|%#x|%'lu", "%s %f %d %d %x %lu", true},
      // Conversions reading the same argument type are alike.
      {"%x", "%d", true},
      {"%c", "%i", true},
      {"%hhd %hu", "%d %d", true},
      {"%lf", "%g", true},
      {"%Ld", "%lld", true},
      {"%*d %.*s", "%*x %*s", true},
      {"%m and %s", "%s", true},
      // Number, order and kind differ.
      {"%s %s %s", "Failed to open disk %s: %s\n", false},
      {"%s", "%s %s", false},
      {"%d %s", "%s %d", false},
      {"%s", "%d", false},
      {"%ld", "%d", false},
      {"%zu", "%lu", false},
      {"%Lf", "%f", false},
      {"%p", "%s", false},
      {"%ls", "%s", false},
      {"%*d", "%d", false},
      {"%.*s", "%s", false},
      // Conversions outside the accepted set never match, even themselves.
      {"%n", "%n", false},
      {"%d%n", "%d", false},
      {"%1$s", "%s", false},
      {"%s", "%1$s", false},
      {"%y", "%y", false},
      {"trailing %", "trailing ", false},
      {"%l", "%l", false},
      {"%hs", "%s", false},
      {"%lp", "%p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " ~ " + c.builtin);
    EXPECT_EQ(MsgText_ConversionsMatch(c.configured, c.builtin), c.match);
  }
}

TEST(MsgTextTest, WithoutConfigurationEveryIdAnswersItsBuiltinText) {
  const char builtin[] = "Failed to open disk %s: %s\n";
  // On C strings EXPECT_EQ compares addresses, not characters, so `builtin` is one named array
  // used on both sides.
  EXPECT_EQ(Msg_Localize("msg.disk.notFound", builtin), builtin);
  EXPECT_EQ(Msg_GetString("msg.disk.notFound", builtin), builtin);
  EXPECT_STREQ(MsgText_Label("msg.disk.yesButton", "Yes"), "Yes");
}

TEST(MsgTextTest, SeverityNames) {
  // Indexed by severity: 3 to 5 are accepted but have an empty name.
  const char* names[] = {"Information", "Warning", "Error", "", "", ""};
  for (int s = 0; s <= 5; ++s) {
    EXPECT_STREQ(MsgText_SeverityName(s), names[s]) << s;
    EXPECT_STREQ(MsgText_BuiltinSeverityName(s), names[s]) << s;
  }
}

TEST(MsgTextTest, MissingTextsPanic) {
  using msgtest::kAssertPanic;
  // EXPECT_EXIT runs the call in a child process, and both the exit code and the text on standard
  // error must match.
  EXPECT_EXIT(Msg_GetString(nullptr, "text"), ::testing::ExitedWithCode(255), kAssertPanic);
  EXPECT_EXIT(Msg_GetString("msg.test.id", nullptr), ::testing::ExitedWithCode(255), kAssertPanic);
  EXPECT_EXIT(Msg_Localize("msg.test.id", nullptr), ::testing::ExitedWithCode(255), kAssertPanic);
  EXPECT_EXIT(Msg_Localize(nullptr, "text"), ::testing::ExitedWithCode(255), kAssertPanic);
  // 6 is the first value past the range that SeverityNames walks.
  EXPECT_EXIT(MsgText_SeverityName(6), ::testing::ExitedWithCode(255), kAssertPanic);
}

}  // namespace
