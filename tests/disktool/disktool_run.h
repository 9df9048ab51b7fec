// Running pelnix-disk as built, and reading what its --json outputs hold.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace disktooltest {

inline testsupport::RunResult Disk(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{PELNIX_DISK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, input);
}

// Evaluates the Python expression `expr` over the JSON document `json`
// (bound to d) and answers what it prints; "JSON ERROR" when it does not
// parse, or is not UTF-8 text.
inline std::string Json(const std::string& json, const std::string& expr) {
  testsupport::RunResult r = testsupport::RunProgram({"/usr/bin/python3", "-c",
                                                      "import json,sys\n"
                                                      "try: d=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                                                      "except Exception: print('JSON ERROR'); sys.exit(0)\n"
                                                      "print(eval(sys.argv[1]))",
                                                      expr},
                                                     json);
  EXPECT_EQ(r.status, 0) << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

}  // namespace disktooltest
