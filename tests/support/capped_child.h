// Running a piece of a test in a child process under a generous cap, for
// operations that must not block for ever or read without end: a child
// still running at the cap, or grown far past its parent's memory, is
// killed and its result says so, so that such a fault fails its test
// loudly instead of hanging the suite or filling the machine's memory.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

struct CappedResult {
  int status = -1;        // exit status, or 128 + signal number
  bool hung = false;      // killed at the time cap
  bool grew = false;      // killed for its memory
  std::string reported;   // what the child wrote to the descriptor it was given
};

// Forks; the child runs `body` with a descriptor to report on and then ends
// with status 0 (body may exec or _exit itself). The parent collects the
// report while it waits, at most `seconds`, and kills the child whose
// resident memory exceeds the parent's by more than `maxGrowthMiB`.
CappedResult RunCapped(const std::function<void(int reportFd)>& body, int seconds = 60, long maxGrowthMiB = 512);

// Why a capped run went wrong, for a failure message: "" when it ended.
std::string CappedTrouble(const CappedResult& r);

}  // namespace testsupport
