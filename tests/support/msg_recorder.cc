// The recording message front end.
#include "tests/support/msg_recorder.h"

#include <cstring>

namespace testsupport {

// The callbacks take no context argument, so they record into this one global and draw their
// answers from it. InstallRecorder replaces it with a fresh recorder before it sets the callbacks,
// so a test queues answers and changes the file name after that call, not before. Answers leave
// their queues from the front, one per question or hint.
MsgRecorder g_recorder;

namespace {

void RecordPost(MsgSeverity severity, const char* id, const char* text) {
  // The flag keeps a null id apart from an empty one, as both are stored as "".
  g_recorder.posts.push_back({severity, id != nullptr, id != nullptr ? id : "", text});
}

char* RecordGetFileName(const char* prompt) {
  g_recorder.prompts.push_back(prompt != nullptr ? prompt : "(null)");
  return strdup(g_recorder.fileName.c_str());
}

int RecordQuestion(const MsgButton* buttons, const char* text) {
  g_recorder.questions.push_back({buttons, text});
  // With answers 1 and 0 queued and answerWhenEmpty 2, three questions get 1, 0 and 2.
  if (g_recorder.questionAnswers.empty()) return g_recorder.answerWhenEmpty;
  int answer = g_recorder.questionAnswers.front();
  g_recorder.questionAnswers.pop_front();
  return answer;
}

void RecordProgress(const char* text, int percent) { g_recorder.progress.emplace_back(text, percent); }

int RecordHint(const char* text, int buttonSet, bool* showAgain) {
  g_recorder.hints.push_back({text, buttonSet});
  std::pair<int, bool> answer{0, true};
  if (!g_recorder.hintAnswers.empty()) {
    answer = g_recorder.hintAnswers.front();
    g_recorder.hintAnswers.pop_front();
  }
  *showAgain = answer.second;
  return answer.first;
}

}  // namespace

MsgCallbacks MsgRecorder::Callbacks() {
  return {RecordPost, RecordGetFileName, RecordQuestion, RecordProgress, RecordHint};
}

std::vector<std::string> MsgRecorder::PostTexts() const {
  std::vector<std::string> texts;
  for (const Post& p : posts) texts.push_back(p.text);
  return texts;
}

std::vector<std::string> MsgRecorder::QuestionTexts() const {
  std::vector<std::string> texts;
  for (const Question& q : questions) texts.push_back(q.text);
  return texts;
}

void InstallRecorder(int answerWhenEmpty) {
  g_recorder = MsgRecorder{};
  g_recorder.answerWhenEmpty = answerWhenEmpty;
  MsgCallbacks callbacks = MsgRecorder::Callbacks();
  Msg_SetCallbacks(&callbacks);
}

}  // namespace testsupport
