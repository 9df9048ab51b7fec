/*
 * Points the configuration at temporary directories and the message module at recording callbacks,
 * so a test can read what was posted and script the answers. SetUp saves HOME and the current
 * callbacks before replacing them, and TearDown puts them back and resets the system-call table.
 * The callbacks share their state through g_recorded, which SetUp empties, so a test queues its
 * answers after SetUp has run.
 */
#include "tests/config/config_test_util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/syscall.h"

namespace configtest {

Recorded g_recorded;

std::string Recorded::PostedText() const {
  std::string all;
  for (const Post& p : posts) all += p.text + "\n";
  return all;
}

namespace {

void RecordPost(MsgSeverity severity, const char* id, const char* text) {
  g_recorded.posts.push_back({severity, id != nullptr ? id : "", text});
}

char* RecordFileName(const char*) {
  return g_recorded.fileName.empty() ? nullptr : strdup(g_recorded.fileName.c_str());
}

int RecordQuestion(const MsgButton* buttons, const char* text) {
  g_recorded.questions.push_back(text);
  g_recorded.buttonLabels.clear();
  // The button array has no count; an element with a null id ends it.
  for (const MsgButton* b = buttons; b->id != nullptr; ++b) g_recorded.buttonLabels.push_back(Msg_GetString(b->id, b->label));
  if (g_recorded.questionAnswers.empty()) return 0;
  int answer = g_recorded.questionAnswers.front();
  g_recorded.questionAnswers.pop_front();
  return answer;
}

void RecordProgress(const char*, int) {}

int RecordHint(const char* text, int, bool* showAgain) {
  g_recorded.hints.push_back(text);
  *showAgain = true;
  if (!g_recorded.hintShowAgain.empty()) {
    *showAgain = g_recorded.hintShowAgain.front();
    g_recorded.hintShowAgain.pop_front();
  }
  return 0;
}

}  // namespace

void ConfigTest::SetUp() {
  home_ = std::make_unique<testsupport::TempDir>();
  tmp_ = std::make_unique<testsupport::TempDir>();
  const char* home = std::getenv("HOME");
  hadHome_ = home != nullptr;
  // Copied into a string now, because the setenv below may invalidate the pointer getenv gave.
  if (hadHome_) savedHome_ = home;
  setenv("HOME", home_->path().c_str(), 1);
  Config_ResetForTest();
  Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
  Msg_GetCallbacks(&savedCallbacks_);
  MsgCallbacks rec = {RecordPost, RecordFileName, RecordQuestion, RecordProgress, RecordHint};
  Msg_SetCallbacks(&rec);
  Msg_Clear();
  g_recorded = Recorded{};
}

void ConfigTest::TearDown() {
  Config_ResetForTest();
  Syscall_Reset(nullptr);
  Msg_SetCallbacks(&savedCallbacks_);
  Msg_Clear();
  // A HOME that was unset is removed again, since an empty HOME is not the same as none.
  if (hadHome_) {
    setenv("HOME", savedHome_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

void ConfigTest::Put(const std::string& path, const std::string& bytes) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::WriteFile(path, bytes);
}

}  // namespace configtest
