// Running pelnix-disk as built, reading what its --json outputs hold, and
// the fixture of its end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testsupport {

// pelnix-disk with `args`, run as RunProgram runs it.
RunResult Disk(const std::vector<std::string>& args, const std::string& input = "");

// Evaluates the Python expression `expr` over the JSON document `json`
// (bound to d) and answers what it prints; "JSON ERROR" when it does not
// parse, or is not UTF-8 text.
std::string Json(const std::string& json, const std::string& expr);

// A Json expression over the output of `map --json`: its data ranges as
// [(start, length)], neighbours merged whichever files and offsets hold
// them: what the disk stores, however its files place it.
extern const char kMapStoredRuns[];

// A fresh directory of its own for every test.
class DiskToolFixture : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

}  // namespace testsupport
