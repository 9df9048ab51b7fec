// Running pelnix-disk as built, and reading its --json outputs.
#include "tests/support/disk_tool.h"

namespace testsupport {

// Runs the disk tool with its arguments, and evaluates Python expressions over JSON by passing the
// document on standard input and the expression as an argument.
RunResult Disk(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{PELNIX_DISK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, input);
}

std::string Json(const std::string& json, const std::string& expr) {
  RunResult r = RunProgram({"/usr/bin/python3", "-c",
                            "import json,sys\n"
                            "try: d=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                            "except Exception: print('JSON ERROR'); sys.exit(0)\n"
                            "print(eval(sys.argv[1]))",
                            expr},
                           json);
  // A document that fails to parse still exits with 0 and shows in the answer; an expression that
  // raises fails here.
  EXPECT_EQ(r.status, 0) << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Merges as (start, end) pairs, then restores lengths: 8 at 0, 8 at 8 and 4 at 32 give [(0, 16),
// (32, 4)].
const char kMapStoredRuns[] =
    "(lambda runs: [(s, e - s) for s, e in runs])(__import__('functools').reduce("
    "lambda acc, m: acc[:-1] + [(acc[-1][0], m['start'] + m['length'])] if acc and acc[-1][1] == m['start'] "
    "else acc + [(m['start'], m['start'] + m['length'])], [m for m in d if m['data']], []))";

}  // namespace testsupport
