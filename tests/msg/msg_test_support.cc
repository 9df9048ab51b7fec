// Helpers for the message layer's tests.
#include "tests/msg/msg_test_support.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msgtest {

namespace {

// Drops whatever stdin holds buffered or pushed back from an earlier stream.
void ForgetStdin() {
  __fpurge(stdin);
  clearerr(stdin);
}

// A standard descriptor that is closed (a run with no standard input at
// all) would be handed out by pipe() below and then lost; fill it first.
void OpenStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) std::abort();
  }
}

}  // namespace

void RecorderTest::SetUp() {
  Msg_GetCallbacks(&saved_);
  testsupport::InstallRecorder();
  Msg_Clear();
}

void RecorderTest::TearDown() {
  Msg_SetCallbacks(&saved_);
  Msg_Clear();
}

void ConsoleTest::SetUp() {
  Msg_GetCallbacks(&saved_);
  MsgCallbacks console = saved_;  // the table starts out holding the console
  Msg_SetCallbacks(&console);
  Msg_Clear();
}

void ConsoleTest::TearDown() {
  Msg_SetCallbacks(&saved_);
  Msg_Clear();
}

ConsoleOutput RunOnConsole(const std::string& input, const std::function<void()>& dialog) {
  // The input must fit into the pipe at once, since nobody drains it.
  if (input.size() > 60000) std::abort();
  OpenStandardDescriptors();
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  if (write(in[1], input.data(), input.size()) != ssize_t(input.size())) std::abort();
  close(in[1]);

  std::fflush(stdout);
  std::fflush(stderr);
  int saved[3] = {dup(0), dup(1), dup(2)};
  dup2(in[0], 0);
  dup2(out[1], 1);
  dup2(err[1], 2);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ForgetStdin();

  // A dialog that spins at end of input fills the output pipe and blocks,
  // or loops; either way the alarm ends the process.
  alarm(testsupport::kHangMs / 1000);
  dialog();
  alarm(0);

  std::fflush(stdout);
  std::fflush(stderr);
  ForgetStdin();
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  ConsoleOutput result{testsupport::ReadAll(out[0]), testsupport::ReadAll(err[0])};
  close(out[0]);
  close(err[0]);
  return result;
}

std::string RestOfInput(std::FILE* in) {
  std::string rest;
  for (int c = std::getc(in); c != EOF; c = std::getc(in)) rest.push_back(char(c));
  return rest;
}

}  // namespace msgtest
