// Helpers for the configuration's tests: a fixture with a temporary home
// directory and test-only system paths, and a message front end that
// records what is posted and answers questions on cue.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/dictionary.h"
#include "msg/msg.h"
#include "tests/support/test_support.h"

namespace configtest {

struct Recorded {
  struct Post {
    int severity;
    std::string id;
    std::string text;
  };
  std::vector<Post> posts;
  std::vector<std::string> questions;
  std::vector<std::string> buttonLabels;  // of the last question, localised
  std::deque<int> questionAnswers;       // 0 when empty
  std::string fileName;                  // answered to a file name prompt; "" for none
  std::vector<std::string> hints;
  std::deque<bool> hintShowAgain;        // true when empty

  // All posted texts, one after the other.
  std::string PostedText() const;
};

extern Recorded g_recorded;

// HOME is a fresh temporary directory, the host defaults file is
// <tmp>/etc/config and the default libdir <tmp>/lib (neither exists until a
// test writes it); the configuration starts unloaded and messages go to
// g_recorded.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Home(const std::string& name) const { return home_->File(name); }
  std::string Tmp(const std::string& name) const { return tmp_->File(name); }
  std::string HostFile() const { return Tmp("etc/config"); }
  std::string SiteFile() const { return Tmp("lib/config"); }
  // Writes a file, creating its directory.
  void Put(const std::string& path, const std::string& bytes) const;

 private:
  std::unique_ptr<testsupport::TempDir> home_, tmp_;
  std::string savedHome_;
  bool hadHome_ = false;
  MsgCallbacks savedCallbacks_{};
};

// A ConfigTest with an empty dictionary of its own, freed after the test.
class DictionaryFixture : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    dict = Dictionary_Create();
  }
  void TearDown() override {
    Dictionary_Free(dict);
    ConfigTest::TearDown();
  }
  Dictionary* dict = nullptr;
};

// The regular expression of an assertion Panic of the dictionary module.
inline constexpr const char kDictAssertPanic[] = "^Panic: ASSERT FAILED F\\(570\\):[0-9]+\n$";

}  // namespace configtest
