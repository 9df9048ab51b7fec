// The recording message front end shared by the tests: it records every
// post, question, progress line, file name prompt and hint, and answers
// questions and hints on cue.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "msg/msg.h"

namespace testsupport {

// What the recording front end saw, and what it answers next.
struct MsgRecorder {
  struct Post {
    int severity;
    bool hasId;
    std::string id;
    std::string text;
  };
  struct Question {
    const MsgButton* buttons;
    std::string text;
  };
  struct Hint {
    std::string text;
    int buttonSet;
  };

  std::vector<Post> posts;
  std::vector<Question> questions;
  std::vector<std::pair<std::string, int>> progress;
  std::vector<std::string> prompts;  // "(null)" for a null prompt
  std::vector<Hint> hints;

  std::deque<int> questionAnswers;  // answerWhenEmpty when empty
  int answerWhenEmpty = 0;
  std::deque<std::pair<int, bool>> hintAnswers;  // {answer, showAgain}; {0, true} when empty
  std::string fileName = "recorded.file";

  // The texts of the posts and of the questions, in order.
  std::vector<std::string> PostTexts() const;
  std::vector<std::string> QuestionTexts() const;

  // The front end that records into g_recorder.
  static MsgCallbacks Callbacks();
};

// The recorder the recording front end writes to.
extern MsgRecorder g_recorder;

// Starts a fresh recorder (answering `answerWhenEmpty` to questions it has
// no answer for) and installs its front end. The test main puts the console
// front end back before the next test.
void InstallRecorder(int answerWhenEmpty = 0);

}  // namespace testsupport
