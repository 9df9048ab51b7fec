// Helpers for the message layer's tests: a recording front end that answers
// on cue, and a way to run a console dialog with given standard input while
// capturing exactly what it writes to standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "msg/msg.h"
#include "tests/support/msg_recorder.h"

namespace msgtest {

using Recorder = testsupport::MsgRecorder;
using testsupport::g_recorder;

// Installs the recording front end on a fresh recorder and an empty message
// buffer; puts the previous front end back afterwards.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  MsgCallbacks saved_{};
};

// Runs with the console front end installed and an empty message buffer.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  MsgCallbacks saved_{};
};

struct ConsoleOutput {
  std::string out;
  std::string err;
};

// Runs `dialog` with standard input reading `input` from a pipe whose
// writing end is closed (so the input ends after it), and with standard
// output and error captured. A dialog that does not return within
// testsupport::kHangMs ends the test process by SIGALRM rather than
// hanging the run.
// `dialog` must not report test failures itself: its output is captured.
ConsoleOutput RunOnConsole(const std::string& input, const std::function<void()>& dialog);

// What is left unread on `in`, read to its end. Standard input only inside
// a dialog run by RunOnConsole.
std::string RestOfInput(std::FILE* in = stdin);

// The regular expression of a Panic report of the message module.
inline constexpr const char kAssertPanic[] = "^Panic: ASSERT FAILED F\\(580\\):[0-9]+\n$";
inline constexpr const char kNotImplementedPanic[] = "^Panic: NOT_IMPLEMENTED F\\(580\\):[0-9]+\n$";

}  // namespace msgtest
