// The dictionary file reader: syntax, errors with file and line, includes,
// and files that are hostile or broken.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "config/dictionary_internal.h"
#include "platform/syscall.h"
#include "tests/config/config_test_util.h"
#include "tests/support/syscall_override.h"

namespace {

using configtest::g_recorded;

class ReaderTest : public configtest::DictionaryFixture {
 protected:
  // Reads `bytes` as the file "main" of the temporary directory.
  void ReadText(const std::string& bytes) {
    Put(Tmp("main"), bytes);
    Dictionary_Read(dict, Tmp("main").c_str(), DICT_ORIGIN_EXTERNAL);
  }
  // "name=value;" for every entry, in order.
  std::string Entries() const {
    std::string all;
    for (DictEntry* e = dict->firstEntry; e != nullptr; e = e->next) {
      all += std::string(e->name) + "=" + (e->value.s != nullptr ? e->value.s : "(none)") + ";";
    }
    return all;
  }
  int KeptLines() const {
    int n = 0;
    for (DictLine* l = dict->firstLine; l != nullptr; l = l->next) ++n;
    return n;
  }
};

using namespace std::string_literals;

struct SyntaxCase {
  std::string file;
  const char* entries;
  const char* error;  // the posted text after the file and line, "" for none
  int line;           // of the error
};

const SyntaxCase kSyntax[] = {
    {"# only comments\n\n   \t\n#x=1\n"s, "", "", 0},
    {"a=b\n"s, "a=b;", "", 0},
    {"   a  =\t b c   # comment\n"s, "a=b c;", "", 0},
    {"a = \"q r\"\nb = 'q'\nc = \"\"\n"s, "a=q r;b=q;c=;", "", 0},
    {"a = \"x#y\"\n"s, "a=;", "", 0},
    {"a = \"abc\n"s, "a=ab;", "", 0},
    {"a = \"a\" b\n"s, "a=a\" ;", "", 0},
    {"a = \"\n"s, "a=;", "", 0},
    {"a = b = c\n"s, "a=b = c;", "", 0},
    {"a=b\r\nc=d\r\n"s, "a=b;c=d;", "", 0},
    {"\"quoted name\" = v\n"s, "\"quoted name\"=v;", "", 0},
    {"x=1\nalone\ny=2\n"s, "x=1;", "Malformed assignment", 2},
    {"a b = c\n"s, "", "Malformed assignment", 1},
    {"= x\n"s, "", "Malformed assignment", 1},
    {"a =   # nothing\n"s, "", "Missing right-hand side of assignment", 1},
    {"a = =b\n"s, "", "Values may not begin with '='", 1},
    {"include\n"s, "", "No file specified for include", 1},
    {"include = x\n"s, "", "Syntax error in include", 1},
    {"include a b\n"s, "", "Syntax error in include", 1},
    {"Include x\n"s, "", "Malformed assignment", 1},
    {"A=1\na=2\nb=3\n"s, "A=1;b=3;", "Variable `a' is already defined", 2},
    {"a=1\nb=x\0y\nc=3\n"s, "a=1;", "Line contains a NUL byte and is not text", 2},
};

TEST_F(ReaderTest, SyntaxAndErrors) {
  for (const SyntaxCase& c : kSyntax) {
    const std::string& bytes = c.file;
    SCOPED_TRACE(bytes);
    g_recorded.posts.clear();
    ReadText(bytes);
    EXPECT_EQ(Entries(), c.entries);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(g_recorded.posts.empty()) << g_recorded.PostedText();
    } else {
      ASSERT_EQ(g_recorded.posts.size(), 1u) << g_recorded.PostedText();
      EXPECT_EQ(g_recorded.posts[0].id, "msg.dictionary.errorfileline");
      EXPECT_EQ(g_recorded.posts[0].text, "Dictionary Error\nFile: " + Tmp("main") +
                                              "   Line: " + std::to_string(c.line) + "\n" + c.error);
    }
    // Every line is kept, also those after an error, so that a write gives
    // the file back.
    EXPECT_EQ(DictFormat(dict), bytes);
    EXPECT_EQ(dict->currentFile, nullptr);
  }
}

TEST_F(ReaderTest, NamesLongerThan1023AreCutBeforeTheDuplicateCheck) {
  // Two names that agree in their first 1023 characters are one name.
  std::string cut(1023, 'n');
  ReadText(cut + "a = 1\n" + cut + "b = 2\n");
  EXPECT_EQ(Entries(), cut + "=1;");
  ASSERT_EQ(g_recorded.posts.size(), 1u) << g_recorded.PostedText();
  std::string expected = "Variable `" + cut;
  expected.resize(199);
  EXPECT_EQ(g_recorded.posts[0].text, "Dictionary Error\nFile: " + Tmp("main") + "   Line: 2\n" + expected);
}

TEST_F(ReaderTest, UnclosedQuoteInANameIsReportedAndTheLineGoesOn) {
  ReadText("'name = v\n");
  ASSERT_EQ(g_recorded.posts.size(), 2u);
  EXPECT_NE(g_recorded.posts[0].text.find("Missing closing quote"), std::string::npos);
  EXPECT_NE(g_recorded.posts[1].text.find("Malformed assignment"), std::string::npos);
}

TEST_F(ReaderTest, LongLinesAreReadInPiecesOf2047) {
  // A comment of 5000 characters: its second piece is no comment.
  std::string longComment = "#" + std::string(4999, 'c') + "\n";
  ReadText("a=1\n" + longComment + "b=2\n");
  EXPECT_EQ(Entries(), "a=1;");
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_NE(g_recorded.posts[0].text.find("Line: 3\nMalformed assignment"), std::string::npos);
  EXPECT_EQ(DictFormat(dict), "a=1\n" + longComment + "b=2\n");

  // A value of 2040 characters fits a piece.
  g_recorded.posts.clear();
  std::string value(2040, 'v');
  ReadText("k=" + value + "\n");
  EXPECT_EQ(Entries(), "k=" + value + ";");

  // A line of a megabyte neither hangs nor loses bytes (the cap only
  // guards against a hang).
  g_recorded.posts.clear();
  std::string huge = "a=" + std::string(1 << 20, 'x') + "\nb=2\n";
  auto start = std::chrono::steady_clock::now();
  ReadText(huge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(testsupport::kHangMs));
  EXPECT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(DictFormat(dict), huge);
}

TEST_F(ReaderTest, IncludesReadOtherFilesAndNameThemInErrors) {
  Put(Tmp("inc"), "c=3\nbad\nnot=read\n");
  ReadText("a=1\ninclude " + Tmp("inc") + "\nb=2\n");
  EXPECT_EQ(Entries(), "a=1;c=3;b=2;");
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(g_recorded.posts[0].text, "Dictionary Error\nFile: " + Tmp("inc") + "   Line: 2\nMalformed assignment");
  // Only the top-level file's lines are kept; included entries have none.
  EXPECT_EQ(KeptLines(), 3);
  EXPECT_EQ(DictLookup(dict, "c")->line, nullptr);

  // A relative name is found beside the including file, wherever the
  // program runs; so are the names inside that file.
  Put(Tmp("sub/rel"), "r=1\ninclude deeper\n");
  Put(Tmp("sub/deeper"), "d=1\n");
  Put(Tmp("sub/main"), "include rel\n");
  g_recorded.posts.clear();
  Dictionary_Read(dict, Tmp("sub/main").c_str(), DICT_ORIGIN_EXTERNAL);
  EXPECT_EQ(Entries(), "r=1;d=1;");
  EXPECT_TRUE(g_recorded.posts.empty()) << g_recorded.PostedText();

  // A quoted name loses both quotes.
  g_recorded.posts.clear();
  ReadText("include \"" + Tmp("inc") + "\"\n");
  EXPECT_EQ(Entries(), "c=3;");

  // An include that cannot be opened ends the including file there.
  g_recorded.posts.clear();
  ReadText("a=1\ninclude " + Tmp("missing") + "\nb=2\n");
  EXPECT_EQ(Entries(), "a=1;");
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(g_recorded.posts[0].text,
            "Dictionary Error\nFile: " + Tmp("main") + "   Line: 2\nCannot open dict include file " + Tmp("missing"));
}

int g_opens;

TEST_F(ReaderTest, IncludeLoopsAndBlowUpsEndQuickly) {
  // Every open is counted; past 5000 they fail, so that a reader without
  // a bound ends (with too many opens) instead of hanging.
  g_opens = 0;
  testsupport::SyscallOverride count(g_sys.open, [](const char* name, int flags, mode_t mode) -> int {
    if (++g_opens > 5000) {
      errno = EMFILE;
      return -1;
    }
    return Syscall_Defaults().open(name, flags, mode);
  });
  // A file that includes itself.
  ReadText("a=1\ninclude " + Tmp("main") + "\nb=2\n");
  EXPECT_EQ(Entries(), "a=1;b=2;");
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_NE(g_recorded.posts[0].text.find("Include of " + Tmp("main") + " skipped: that file is already being read"),
            std::string::npos);

  // Thirty-five files in a chain: the 31st level is refused.
  g_recorded.posts.clear();
  for (int i = 1; i <= 35; ++i) {
    Put(Tmp("chain" + std::to_string(i)), "v" + std::to_string(i) + "=1\ninclude " + Tmp("chain" + std::to_string(i + 1)) + "\n");
  }
  ReadText("include " + Tmp("chain1") + "\n");
  EXPECT_TRUE(Dictionary_IsDefined(dict, "v30"));
  EXPECT_FALSE(Dictionary_IsDefined(dict, "v31"));
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_NE(g_recorded.posts[0].text.find("Too many include levels"), std::string::npos);

  // Each file includes the next one twice: 2^25 reads without a bound,
  // about a thousand opens with it.
  g_recorded.posts.clear();
  for (int i = 0; i < 25; ++i) {
    std::string next = Tmp("twice" + std::to_string(i + 1));
    Put(Tmp("twice" + std::to_string(i)), "include " + next + "\ninclude " + next + "\n");
  }
  Put(Tmp("twice25"), "leaf=1\n");
  g_opens = 0;
  ReadText("include " + Tmp("twice0") + "\n");
  EXPECT_TRUE(Dictionary_IsDefined(dict, "leaf"));
  EXPECT_NE(g_recorded.PostedText().find("skipped: too many included files"), std::string::npos);
  EXPECT_LT(g_opens, 2000);
}

TEST_F(ReaderTest, FilesThatAreNotRegularOrCannotBeReadLeaveTheDictionaryAlone) {
  Dictionary_SetFromString(dict, "kept=1");
  std::string fifo = Tmp("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Put(Tmp("dir/x"), "");
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {Tmp("missing"), "Cannot stat dictionary file " + Tmp("missing") + " (No such file or directory)"},
      {Tmp("dir"), "File " + Tmp("dir") + " is a directory"},
      {fifo, "File " + fifo + " is not a regular file"},
      {"/dev/null", "File /dev/null is not a regular file"},
  };
  for (const Case& c : cases) {
    g_recorded.posts.clear();
    Dictionary_Read(dict, c.name.c_str(), DICT_ORIGIN_EXTERNAL);
    ASSERT_EQ(g_recorded.posts.size(), 1u) << c.name;
    EXPECT_EQ(g_recorded.posts[0].id, "msg.dictionary.error");
    EXPECT_EQ(g_recorded.posts[0].text, "Dictionary Error\n" + c.text);
    EXPECT_TRUE(Dictionary_IsDefined(dict, "kept"));
  }

  // An include of a FIFO or a directory is refused without waiting.
  g_recorded.posts.clear();
  ReadText("include " + fifo + "\n");
  EXPECT_NE(g_recorded.PostedText().find("Cannot open dict include file " + fifo), std::string::npos);
  g_recorded.posts.clear();
  ReadText("include " + Tmp("dir") + "\n");
  EXPECT_NE(g_recorded.PostedText().find("Cannot open dict include file " + Tmp("dir")), std::string::npos);

  // An open refused and a read that fails.
  g_recorded.posts.clear();
  {
    testsupport::SyscallOverride fail(g_sys.open, [](const char*, int, mode_t) -> int {
      errno = EACCES;
      return -1;
    });
    ReadText("x=1\n");
  }
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(g_recorded.posts[0].text,
            "Dictionary Error\nCannot open dictionary file " + Tmp("main") + " (Permission denied)");
  g_recorded.posts.clear();
  {
    testsupport::SyscallOverride fail(g_sys.read, [](int, void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    ReadText("x=1\n");
  }
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_NE(g_recorded.posts[0].text.find("Cannot read dictionary file " + Tmp("main") + " (Input/output error)"),
            std::string::npos);
  // Writing what was read would drop the lines the read did not reach.
  Msg_Clear();
  EXPECT_FALSE(Dictionary_Write(dict, Tmp("main").c_str(), false));
  EXPECT_EQ(std::string(Msg_PendingText()),
            "Cannot write dictionary file " + Tmp("main") + ": its lines could not all be read\n");
  EXPECT_EQ(testsupport::ReadFile(Tmp("main")), "x=1\n");
}

TEST_F(ReaderTest, DashReadsStandardInputAndLeavesItOpen) {
  Put(Tmp("stdin"), "s = 1\nbroken\n");
  int saved = dup(0);
  int in = open(Tmp("stdin").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  dup2(in, 0);
  close(in);
  Dictionary_Read(dict, "-", DICT_ORIGIN_EXTERNAL);
  struct stat st{};
  bool open = fstat(0, &st) == 0;
  dup2(saved, 0);
  close(saved);
  EXPECT_TRUE(open);
  EXPECT_EQ(Entries(), "s=1;");
  ASSERT_EQ(g_recorded.posts.size(), 1u);
  EXPECT_EQ(g_recorded.posts[0].text, "Dictionary Error\nFile: <stdin>   Line: 2\nMalformed assignment");
}

TEST_F(ReaderTest, ReadingReplacesWhatTheDictionaryHeld) {
  Dictionary_SetFromString(dict, "old=1");
  ReadText("");
  EXPECT_EQ(Entries(), "");
  EXPECT_EQ(KeptLines(), 0);
  Dictionary_SetFromString(dict, "old=1");
  Dictionary_Read(dict, nullptr, DICT_ORIGIN_EXTERNAL);
  EXPECT_EQ(Entries(), "");
}

}  // namespace
