// The pending text: appending, posting, asking, and the buffer's overflow
// rules, seen through the recording front end.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "msg/msg.h"
#include "tests/msg/msg_test_support.h"

namespace {

using msgtest::g_recorder;
using msgtest::kAssertPanic;
using msgtest::kNotImplementedPanic;

// The tests share one process-wide message buffer and one recorder: text is put in through
// Msg_Append or Msg_Post, and what the front end was handed is then read back from g_recorder.
// Between the two, Msg_HasPending and Msg_PendingText tell whether text still waits to be shown.
// Size limits are probed with filler strings, and calls that must panic run in a child process, so
// the buffer of the test itself stays usable.
class MsgBufferTest : public msgtest::RecorderTest {};

TEST_F(MsgBufferTest, PostShowsEveryPendingTextInOrderWithOneNewlineRemoved) {
  Msg_Append("msg.test.first", "first %s\n", "reason");
  Msg_Append("msg.test.second", "second %d\n", 2);
  EXPECT_TRUE(Msg_HasPending());
  // The format ends in two newlines and only the last is dropped, so the posted text still ends in
  // one. The newlines between the three texts come from the texts themselves.
  Msg_Post(MSG_ERROR, "msg.test.post", "posted %s\n\n", "last");

  ASSERT_EQ(g_recorder.posts.size(), 1u);
  EXPECT_EQ(g_recorder.posts[0].severity, MSG_ERROR);
  EXPECT_EQ(g_recorder.posts[0].id, "msg.test.post");
  EXPECT_EQ(g_recorder.posts[0].text, "first reason\nsecond 2\nposted last\n");
  EXPECT_FALSE(Msg_HasPending());
  EXPECT_STREQ(Msg_PendingText(), "");
}

TEST_F(MsgBufferTest, ShownTextIsNotShownAgain) {
  Msg_Post(MSG_INFO, "msg.test.one", "one\n");
  Msg_Append("msg.test.two", "two\n");
  // The shown "one" no longer counts as pending. The newline of "two" is still there, because it
  // is only removed when the text is handed to the front end.
  EXPECT_STREQ(Msg_PendingText(), "two\n");
  Msg_Post(MSG_WARNING, "msg.test.three", "three");

  ASSERT_EQ(g_recorder.posts.size(), 2u);
  EXPECT_EQ(g_recorder.posts[0].text, "one");
  EXPECT_EQ(g_recorder.posts[1].text, "two\nthree");
}

TEST_F(MsgBufferTest, ResetDropsOnlyThePendingText) {
  Msg_Append("msg.test.dropped", "dropped\n");
  Msg_Reset();
  EXPECT_FALSE(Msg_HasPending());
  Msg_Post(MSG_ERROR, "msg.test.kept", "kept\n");
  ASSERT_EQ(g_recorder.posts.size(), 1u);
  EXPECT_EQ(g_recorder.posts[0].text, "kept");

  // Appending after a reset continues behind the shown text.
  Msg_Append("msg.test.again", "again");
  // This time shown text lies in the buffer. The reset must drop "again" and nothing before it, so
  // that "after" becomes the whole pending text.
  Msg_Reset();
  Msg_Append("msg.test.after", "after");
  EXPECT_STREQ(Msg_PendingText(), "after");
}

TEST_F(MsgBufferTest, PostPendingPostsWithoutAnId) {
  Msg_Append("msg.test.reason", "the reason\n");
  Msg_PostPending(MSG_WARNING);
  Msg_Append("msg.test.reason", "another\n");
  // Null for both id and format adds no text and posts what is pending, just as Msg_PostPending
  // does. Null for the id alone panics, see BrokenInvariantsPanic.
  Msg_Post(MSG_INFO, nullptr, nullptr);

  ASSERT_EQ(g_recorder.posts.size(), 2u);
  EXPECT_FALSE(g_recorder.posts[0].hasId);
  EXPECT_EQ(g_recorder.posts[0].severity, MSG_WARNING);
  EXPECT_EQ(g_recorder.posts[0].text, "the reason");
  EXPECT_EQ(g_recorder.posts[1].text, "another");
}

TEST_F(MsgBufferTest, ClearEmptiesTheWholeBuffer) {
  Msg_Append("msg.test.a", "%s", std::string(3000, 'a').c_str());
  Msg_Post(MSG_INFO, nullptr, nullptr);
  Msg_Append("msg.test.b", "pending");
  Msg_Clear();
  EXPECT_FALSE(Msg_HasPending());
  // With the shown text gone too, a large text fits behind nothing.
  std::string big(4000, 'b');
  // The one "x" shows whether the next append emptied the buffer. 1 + 4000 characters fit, but
  // with the 3000 shown ones still in place they would not, and "x" would be lost.
  Msg_Append("msg.test.c", "x");
  Msg_Append("msg.test.d", "%s", big.c_str());
  EXPECT_EQ(Msg_PendingText(), "x" + big);
}

TEST_F(MsgBufferTest, QuestionAsksWithThePendingTextAndMarksItShown) {
  Msg_Append("msg.test.why", "why\n");
  // The recorder hands this value back as the user's choice, so the answer below proves that
  // Msg_Question returns the front end's result unchanged.
  g_recorder.questionAnswers = {1};
  int answer = Msg_Question(Msg_YesNoButtons, "msg.test.q", "Overwrite %s?\n", "file");

  EXPECT_EQ(answer, 1);
  ASSERT_EQ(g_recorder.questions.size(), 1u);
  // This compares addresses: the front end must receive the caller's own button list.
  EXPECT_EQ(g_recorder.questions[0].buttons, Msg_YesNoButtons);
  EXPECT_EQ(g_recorder.questions[0].text, "why\nOverwrite file?");
  EXPECT_FALSE(Msg_HasPending());
  EXPECT_TRUE(g_recorder.posts.empty());
}

// The text already in the buffer (pending or shown), the size of the next
// text, and whether the earlier text survives the append.
struct OverflowCase {
  const char* name;
  size_t before;
  // If set, the earlier text is posted before the second append. It is then no longer pending but
  // still takes up room.
  bool beforeShown;
  size_t added;
  bool keepsBefore;
};

TEST_F(MsgBufferTest, TextThatDoesNotFitEmptiesTheBuffer) {
  // The buffer holds 4094 characters of text. 2094 + 2000 = 4094 just fits, while 2095 + 2000 =
  // 4095 does not, so the earlier text goes and the new text stands alone.
  const OverflowCase cases[] = {
      {"2500 pending then 2000", 2500, false, 2000, false},
      {"2500 shown then 2000", 2500, true, 2000, false},
      {"exactly fills 4095 bytes", 2094, false, 2000, true},
      {"one byte too many", 2095, false, 2000, false},
      {"4094 into a used buffer", 10, false, 4094, false},
  };
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Shown text keeps its room until the buffer is cleared, so without this the sizes of one case
    // would count against the next.
    Msg_Clear();
    std::string before(c.before, 'a'), added(c.added, 'b');
    Msg_Append("msg.test.before", "%s", before.c_str());
    if (c.beforeShown) Msg_PostPending(MSG_INFO);
    Msg_Append("msg.test.added", "%s", added.c_str());
    // Earlier text can only be seen here if it survived the append and was never shown, since
    // shown text is not part of the pending text.
    std::string expected = c.keepsBefore && !c.beforeShown ? before + added : added;
    EXPECT_EQ(Msg_PendingText(), expected);
  }
}

TEST_F(MsgBufferTest, LongestTextFitsIntoAnEmptyBuffer) {
  std::string longest(4094, 'z');
  Msg_Append("msg.test.longest", "%s", longest.c_str());
  EXPECT_EQ(Msg_PendingText(), longest);
}

// One character more than an empty buffer takes. Emptying cannot help here, so both ways of adding
// text must panic. EXPECT_EXIT runs each call in a child process, which leaves this one alive.
TEST_F(MsgBufferTest, TextLongerThan4094CharactersPanics) {
  std::string tooLong(4095, 'z');
  EXPECT_EXIT(Msg_Append("msg.test.tooLong", "%s", tooLong.c_str()),
              ::testing::ExitedWithCode(255), kNotImplementedPanic);
  EXPECT_EXIT(Msg_Post(MSG_ERROR, "msg.test.tooLong", "%s", tooLong.c_str()),
              ::testing::ExitedWithCode(255), kNotImplementedPanic);
}

TEST_F(MsgBufferTest, BrokenInvariantsPanic) {
  MsgCallbacks complete = msgtest::Recorder::Callbacks();
  // Installs a full set of callbacks with one entry set to null. The entries are function pointers
  // of different types, so the lambda is a template over the entry's type.
  auto without = [complete]<typename Entry>(Entry MsgCallbacks::*entry) {
    MsgCallbacks callbacks = complete;
    callbacks.*entry = nullptr;
    Msg_SetCallbacks(&callbacks);
  };
  const struct {
    const char* name;
    // std::function lets plain lambdas and those that capture `without` stand in the same table.
    std::function<void()> call;
  } cases[] = {
      {"post: severity above 5", [] { Msg_Post(static_cast<MsgSeverity>(6), "msg.test.a", "a"); }},
      {"post: format without id", [] { Msg_Post(MSG_ERROR, nullptr, "text"); }},
      {"post: nothing pending", [] { Msg_Post(MSG_ERROR, nullptr, nullptr); }},
      {"post: empty text, nothing pending", [] { Msg_Post(MSG_ERROR, "msg.test.empty", "%s", ""); }},
      {"question: no id", [] { Msg_Question(Msg_YesNoButtons, nullptr, "q"); }},
      {"question: no format", [] { Msg_Question(Msg_YesNoButtons, "msg.test.q", nullptr); }},
      {"question: no buttons", [] { Msg_Question(nullptr, "msg.test.q", "q"); }},
      {"progress: no id", [] { Msg_Progress(5, nullptr, "p"); }},
      {"progress: no format", [] { Msg_Progress(5, "", nullptr); }},
      {"callbacks: no post", [&] { without(&MsgCallbacks::post); }},
      {"callbacks: no question", [&] { without(&MsgCallbacks::question); }},
      {"callbacks: no getFileName", [&] { without(&MsgCallbacks::getFileName); }},
      {"callbacks: no progress", [&] { without(&MsgCallbacks::progress); }},
      {"callbacks: no hint", [&] { without(&MsgCallbacks::hint); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(255), kAssertPanic);
  }
}

TEST_F(MsgBufferTest, SeveritiesUpToFiveArePosted) {
  // 5 is the highest severity accepted; 6 panics in BrokenInvariantsPanic.
  Msg_Post(static_cast<MsgSeverity>(5), "msg.test.five", "five");
  ASSERT_EQ(g_recorder.posts.size(), 1u);
  EXPECT_EQ(g_recorder.posts[0].severity, 5);
}

TEST_F(MsgBufferTest, ProgressIsFormattedCutAndLeavesTheBufferAlone) {
  Msg_Append("msg.test.pending", "pending");
  // An empty id is allowed for progress, only a null one panics.
  Msg_Progress(37, "", "copying %s", "disk");
  std::string long1500(1500, 'p');
  // Of the 1500 characters 1023 arrive and the other 477 are dropped. Unlike text for the buffer,
  // progress text that is too long does not panic.
  Msg_Progress(100, "msg.test.progress", "%s", long1500.c_str());

  ASSERT_EQ(g_recorder.progress.size(), 2u);
  EXPECT_EQ(g_recorder.progress[0], std::make_pair(std::string("copying disk"), 37));
  EXPECT_EQ(g_recorder.progress[1], std::make_pair(std::string(1023, 'p'), 100));
  EXPECT_STREQ(Msg_PendingText(), "pending");
}

TEST_F(MsgBufferTest, GetFileNameAsksTheFrontEnd) {
  char* name = Msg_GetFileName("Where to?");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "recorded.file");
  // The name belongs to the caller and is released with free, so a front end has to allocate it
  // with malloc or a relative such as strdup.
  std::free(name);
  ASSERT_EQ(g_recorder.prompts.size(), 1u);
  EXPECT_EQ(g_recorder.prompts[0], "Where to?");
}

TEST_F(MsgBufferTest, CallbacksAreCopiedInAndOut) {
  // Starting from null entries, a match below can only come from Msg_GetCallbacks having filled
  // them in.
  MsgCallbacks got{};
  Msg_GetCallbacks(&got);
  MsgCallbacks want = msgtest::Recorder::Callbacks();
  EXPECT_EQ(got.post, want.post);
  EXPECT_EQ(got.getFileName, want.getFileName);
  EXPECT_EQ(got.question, want.question);
  EXPECT_EQ(got.progress, want.progress);
  EXPECT_EQ(got.hint, want.hint);
}

TEST(MsgErrStringTest, SystemTextsAndUnknownNumbers) {
  EXPECT_STREQ(Msg_ErrNumString(ENOENT), std::strerror(ENOENT));
  EXPECT_STREQ(Msg_ErrNumString(-1), "NO ERROR MSG");
  EXPECT_STREQ(Msg_ErrNumString(100000), "NO ERROR MSG");
  // Set directly before the call, because Msg_ErrString reads the current errno and library calls
  // in between may change it.
  errno = EACCES;
  EXPECT_STREQ(Msg_ErrString(), std::strerror(EACCES));
}

}  // namespace
