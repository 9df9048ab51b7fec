// Hints through the recording front end: when they show, with which text,
// and how a refusal switches a hint off for the rest of the process.
#include <string>

#include "msg/msg.h"
#include "tests/msg/msg_test_support.h"

namespace {

using msgtest::g_recorder;

class MsgHintTest : public msgtest::RecorderTest {};

// Every test uses hint ids of its own: a refusal lasts for the process.

TEST_F(MsgHintTest, ShownHintGetsItsFormattedTextWithoutTheTrailingNewline) {
  Msg_Append("msg.test.pending", "pending");
  g_recorder.hintAnswers = {{1, true}};
  int answer = Msg_Hint(true, "hint.test.shown", MSG_HINT_OKCANCEL, "Disk %s is locked by %d\n\n", "a.cow", 2);

  EXPECT_EQ(answer, 1);
  ASSERT_EQ(g_recorder.hints.size(), 1u);
  EXPECT_EQ(g_recorder.hints[0].text, "Disk a.cow is locked by 2\n");
  EXPECT_EQ(g_recorder.hints[0].buttonSet, MSG_HINT_OKCANCEL);
  // The message buffer is not used.
  EXPECT_STREQ(Msg_PendingText(), "pending");
  EXPECT_TRUE(g_recorder.posts.empty());
}

TEST_F(MsgHintTest, HintOffByDefaultIsNotShown) {
  EXPECT_EQ(Msg_Hint(false, "hint.test.offByDefault", MSG_HINT_OK, "text"), 2);
  EXPECT_TRUE(g_recorder.hints.empty());
}

TEST_F(MsgHintTest, RefusalSwitchesTheHintOffEvenWhenShownByDefault) {
  g_recorder.hintAnswers = {{0, false}};
  EXPECT_EQ(Msg_Hint(true, "hint.test.refused", MSG_HINT_OKCANCEL, "text"), 0);
  EXPECT_EQ(Msg_Hint(true, "hint.test.refused", MSG_HINT_OKCANCEL, "text"), 2);
  EXPECT_EQ(g_recorder.hints.size(), 1u);
  // Other hints are not affected.
  EXPECT_EQ(Msg_Hint(true, "hint.test.refusedOther", MSG_HINT_OK, "text"), 0);
  EXPECT_EQ(g_recorder.hints.size(), 2u);
}

TEST_F(MsgHintTest, KeptHintShowsAgain) {
  g_recorder.hintAnswers = {{1, true}, {0, true}};
  EXPECT_EQ(Msg_Hint(true, "hint.test.kept", MSG_HINT_OKCANCEL, "text"), 1);
  EXPECT_EQ(Msg_Hint(true, "hint.test.kept", MSG_HINT_OKCANCEL, "text"), 0);
  EXPECT_EQ(g_recorder.hints.size(), 2u);
}

TEST_F(MsgHintTest, LongTextIsCutTo2047Characters) {
  std::string text(3000, 'h');
  Msg_Hint(true, "hint.test.long", MSG_HINT_OK, "%s", text.c_str());
  ASSERT_EQ(g_recorder.hints.size(), 1u);
  EXPECT_EQ(g_recorder.hints[0].text, std::string(2047, 'h'));
}

TEST_F(MsgHintTest, BrokenInvariantsPanic) {
  using msgtest::kAssertPanic;
  EXPECT_EXIT(Msg_Hint(true, nullptr, MSG_HINT_OK, "text"), ::testing::ExitedWithCode(255), kAssertPanic);
  EXPECT_EXIT(Msg_Hint(true, "hint.test.noFormat", MSG_HINT_OK, nullptr), ::testing::ExitedWithCode(255),
              kAssertPanic);
  EXPECT_EXIT(Msg_Hint(true, "msg.test.notAHint", MSG_HINT_OK, "text"), ::testing::ExitedWithCode(255),
              kAssertPanic);
  EXPECT_EXIT(Msg_Hint(true, "hint", MSG_HINT_OK, "text"), ::testing::ExitedWithCode(255), kAssertPanic);
}

}  // namespace
