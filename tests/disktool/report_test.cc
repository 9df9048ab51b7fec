// The --json outputs of info, map and check for file names of any bytes:
// each output must be strict JSON (UTF-8 text, no lone surrogates, no raw
// control characters) that gives back the name, exactly when it is UTF-8
// and through its "-hex" twin when it is not.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disktool/json.h"
#include "disktool/report.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::RunProgram;
using testsupport::RunResult;

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

// Parses the documents (separated by NUL bytes, which no output holds
// raw) as strictly as a parser may: the bytes must be UTF-8 and every
// string must be encodable again (no lone surrogate). Answers each string
// leaf by its path ("doc.key.index...") as the hex of its UTF-8 bytes, or
// {"error": why}.
std::map<std::string, std::string> StrictParse(const std::string& docs) {
  RunResult r = RunProgram({"/usr/bin/python3", "-c",
                            "import json,sys\n"
                            "def walk(path, v):\n"
                            "    if isinstance(v, dict):\n"
                            "        for k, x in v.items(): walk(path + '.' + k, x)\n"
                            "    elif isinstance(v, list):\n"
                            "        for i, x in enumerate(v): walk(path + '.' + str(i), x)\n"
                            "    elif isinstance(v, str): print(path, v.encode('utf-8').hex())\n"
                            "try:\n"
                            "    for n, doc in enumerate(sys.stdin.buffer.read().split(b'\\0')):\n"
                            "        walk(str(n), json.loads(doc.decode('utf-8')))\n"
                            "except Exception as e: print('error', type(e).__name__)\n"},
                           docs);
  std::map<std::string, std::string> leaves;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, nl - pos);
    size_t space = line.find(' ');
    leaves[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  return leaves;
}

COWDiskFileInfo File(const std::string& name, const std::string& resolved, const std::string& parent) {
  COWDiskFileInfo f{};
  f.name = name;
  f.resolvedName = resolved;
  f.capacity = 2048;
  f.cylinders = 2;
  f.heads = 16;
  f.sectors = 64;
  f.grainSize = 32;
  f.isRoot = parent.empty();
  f.parentName = parent;
  return f;
}

TEST(ReportJson, EveryStringFieldIsStrictJsonWhateverTheNamesBytes) {
  const std::string kFffd = "\xef\xbf\xbd";
  struct Case {
    const char* what;
    std::string name;
    std::string shown;  // what a JSON reader gets for the name
  } cases[] = {
      {"ASCII", "disk.cow", "disk.cow"},
      {"multibyte UTF-8", "d\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "d\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"the largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"a replacement character of its own", kFffd, kFffd},
      {"lone continuation byte", "a\x80" "b", "a" + kFffd + "b"},
      {"bytes never in UTF-8", "\xff\xfe", kFffd + kFffd},
      {"overlong two bytes", "\xc0\xaf", kFffd + kFffd},
      {"overlong three bytes", "\xe0\x80\xaf", kFffd + kFffd + kFffd},
      {"overlong four bytes", "\xf0\x80\x80\xaf", kFffd + kFffd + kFffd + kFffd},
      {"encoded surrogate", "\xed\xa0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"cut off at the end", "x\xe2\x82", "x" + kFffd + kFffd},
      {"cut off before ASCII", "\xe2\x82x", kFffd + kFffd + "x"},
      {"control characters", std::string("a\x01\x1f\x7f\n\t\r\0b", 9) + "\xc2\x85\xe2\x80\xa8",
       std::string("a\x01\x1f\x7f\n\t\r\0b", 9) + "\xc2\x85\xe2\x80\xa8"},
      {"quote and backslash", "a\"b\\c'", "a\"b\\c'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& n = c.name;
    const bool utf8 = c.name == c.shown;
    EXPECT_EQ(Json_IsUtf8(n), utf8);
    const std::vector<COWDiskFileInfo> chain = {File(n, "/d/" + n, n + "p"), File(n + "p", "/d/" + n + "p", "")};
    const std::vector<DiskToolMapEntry> runs = {{0, 512, 0, true, 4096}, {512, 512, 1, true, 8192}};
    const std::string docs = DiskTool_CheckJson(n, {"parent " + n + " differs"}) + '\0' +
                             DiskTool_MapJson(runs, {n, n + "p"}) + '\0' + DiskTool_InfoJson(n, chain);
    // Characters JSON would take raw are escaped anyway where they end lines
    // or control a terminal.
    for (const char* raw : {"\x7f", "\xc2\x85", "\xe2\x80\xa8"}) EXPECT_EQ(docs.find(raw), std::string::npos);

    std::map<std::string, std::string> got = StrictParse(docs);
    ASSERT_EQ(got.count("error"), 0u) << got["error"];
    const std::string shownP = c.shown + "p";
    const std::map<std::string, std::string> names = {
        {"0.filename", c.shown},
        {"1.0.file", c.shown},
        {"1.1.file", shownP},
        {"2.filename", c.shown},
        {"2.backing-filename", shownP},
        {"2.full-backing-filename", "/d/" + shownP},
        {"2.backing-chain.0.filename", shownP},
    };
    const std::map<std::string, std::string> bytes = {
        {"0.filename", n},         {"1.0.file", n},
        {"1.1.file", n + "p"},     {"2.filename", n},
        {"2.backing-filename", n + "p"}, {"2.full-backing-filename", "/d/" + n + "p"},
        {"2.backing-chain.0.filename", n + "p"},
    };
    for (const auto& [path, shown] : names) {
      EXPECT_EQ(got[path], Hex(shown)) << path;
      // The exact bytes of a name that is not UTF-8, and nothing more for one that is.
      if (utf8) {
        EXPECT_EQ(got.count(path + "-hex"), 0u) << path;
      } else {
        EXPECT_EQ(got[path + "-hex"], Hex(Hex(bytes.at(path)))) << path;
      }
    }
    EXPECT_EQ(got["0.problems.0"], Hex("parent " + c.shown + " differs"));
    EXPECT_EQ(got["2.format"], Hex("cow"));
  }
}

}  // namespace
