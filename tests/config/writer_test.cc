// The dictionary file writer: files come back byte for byte, changed
// entries are rewritten in place, new ones appended; the file is replaced
// whole, so that failures and kills leave the old file or the new one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/dictionary_internal.h"
#include "platform/syscall.h"
#include "tests/config/config_test_util.h"
#include "tests/support/syscall_override.h"

namespace {

using configtest::g_recorded;
using testsupport::ReadFile;

// Reads files into the fixture's dictionary, changes entries, writes them out again and compares
// the resulting bytes, modes and messages. ReadFrom puts the file on disk and loads it, so the
// dictionary holds the kept lines that a later Dictionary_Write gives back. The failure test
// replaces entries of g_sys with lambdas that share one call counter, and so can break a write at
// a chosen step. The kill test works through the preferences instead: it forks children that save
// with a slowed write and kills them at random moments.
class WriterTest : public configtest::DictionaryFixture {
 protected:
  void ReadFrom(const std::string& name, const std::string& bytes, int origin = DICT_ORIGIN_EXTERNAL) {
    Put(name, bytes);
    Dictionary_Read(dict, name.c_str(), origin);
  }
  // Files in the temporary directory other than `keep`.
  int StrayFiles(const std::string& keep) const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Tmp(""))) {
      // "inc" is not counted because tests put their included file there. The iterator does not
      // descend, so a temporary left in a subdirectory would go unnoticed.
      if (e.path().filename() != keep && e.path().filename() != "inc") ++n;
    }
    return n;
  }
};

// Each oddity here (uneven spacing, a tab, quotes, a CRLF, a line of blanks, no final newline)
// would be lost if the writer formatted lines anew instead of keeping them. INC stands for a path
// that WithInclude fills in.
const std::string kOddFile =
    "# settings\n"
    "\n"
    "   a   =    1     # one\n"
    "\tb=\"two words\"\n"
    "include INC\n"
    "c = 'x'\r\n"
    "   \n"
    "d = last";  // no newline at the end

std::string WithInclude(const std::string& text, const std::string& inc) {
  std::string out = text;
  // The search is case-sensitive, so the word "include" does not match. A text without INC would
  // make find return npos and replace throw.
  out.replace(out.find("INC"), 3, inc);
  return out;
}

TEST_F(WriterTest, UnchangedFileComesBackByteForByte) {
  Put(Tmp("inc"), "i = 9\n");
  std::string text = WithInclude(kOddFile, Tmp("inc"));
  ReadFrom(Tmp("f"), text);
  ASSERT_TRUE(g_recorded.posts.empty()) << g_recorded.PostedText();
  // Shows that the include was followed, so the comparisons below also prove that its entry is not
  // copied into the including file.
  EXPECT_TRUE(Dictionary_IsDefined(dict, "i"));
  // Queries leave defaults behind, which are never written.
  bool yes = true;
  Dictionary_Get(dict, &yes, DICT_BOOL, "new.default");
  ASSERT_TRUE(Dictionary_Write(dict, Tmp("f").c_str(), false));
  EXPECT_EQ(ReadFile(Tmp("f")), text);
  ASSERT_TRUE(Dictionary_Write(dict, Tmp("copy").c_str(), false));
  EXPECT_EQ(ReadFile(Tmp("copy")), text);
}

TEST_F(WriterTest, ChangedEntriesAreRewrittenInPlaceAndNewOnesAppended) {
  Put(Tmp("inc"), "i = 9\n");
  ReadFrom(Tmp("f"), WithInclude(kOddFile, Tmp("inc")));
  int32_t two = 2;
  Dictionary_Set(dict, &two, DICT_LONG, "A");  // the name as first written stays
  // The value does not change, but the mark alone has the line rewritten: "d = last" without a
  // newline becomes a quoted value with one.
  Dictionary_MarkModified(dict, "d");
  bool no = false;
  Dictionary_Set(dict, &no, DICT_BOOL, "new.bool");
  int32_t dflt = -1;
  Dictionary_Set(dict, &dflt, DICT_TRISTATE, "new.tri");
  // Doubles are written with six significant digits, so 3.14159265 becomes 3.14159, which is also
  // what the read-back below expects.
  double pi = 3.14159265;
  Dictionary_Set(dict, &pi, DICT_DOUBLE, "new.pi");
  // The writer does not escape the inner quotes. The value still survives because the reader
  // strips just the outer pair.
  const char* quoted = "say \"hi\"";
  Dictionary_Set(dict, &quoted, DICT_STRING, "new.s");
  ASSERT_TRUE(Dictionary_Write(dict, Tmp("f").c_str(), false));
  EXPECT_EQ(ReadFile(Tmp("f")),
            "# settings\n"
            "\n"
            "a = 2\n"
            "\tb=\"two words\"\n"
            "include " + Tmp("inc") + "\n"
            "c = 'x'\r\n"
            "   \n"
            "d = \"last\"\n"
            "\n"
            "new.bool = FALSE\n"
            "new.tri = DEFAULT\n"
            "new.pi = 3.14159\n"
            "new.s = \"say \"hi\"\"\n");

  // What was written reads back to the same values.
  Dictionary* again = Dictionary_Create();
  Dictionary_Read(again, Tmp("f").c_str(), DICT_ORIGIN_EXTERNAL);
  EXPECT_STREQ(Dictionary_GetAsString(again, "new.s"), "say \"hi\"");
  EXPECT_STREQ(Dictionary_GetAsString(again, "d"), "last");
  double back = 0;
  EXPECT_DOUBLE_EQ(*static_cast<double*>(Dictionary_Get(again, &back, DICT_DOUBLE, "new.pi")), 3.14159);
  Dictionary_Free(again);
}

TEST_F(WriterTest, BlankLineBeforeAppendedEntriesOnlyWhenNeeded) {
  bool no = false;
  struct Case {
    std::string file;
    std::string written;
  } cases[] = {
      {"a = 1\n", "a = 1\n\nx = FALSE\n"},
      {"a = 1\n\n", "a = 1\n\nx = FALSE\n"},
      {"", "x = FALSE\n"},
  };
  for (const Case& c : cases) {
    // Reading replaces the dictionary's content, so the "x" set in the previous round is gone and
    // counts as new again.
    ReadFrom(Tmp("f"), c.file);
    Dictionary_Set(dict, &no, DICT_BOOL, "x");
    ASSERT_TRUE(Dictionary_Write(dict, Tmp("f").c_str(), false));
    EXPECT_EQ(ReadFile(Tmp("f")), c.written) << c.file;
  }
}

TEST_F(WriterTest, SavedOriginReadWritesIncludedEntriesOnceMore) {
  Put(Tmp("inc"), "i = 9\n");
  // With the saved origin the included "i" counts as an entry to write, and having no line of its
  // own it is appended, although the include line stays too. The external origin used in the first
  // test leaves it out.
  ReadFrom(Tmp("f"), "a = 1\ninclude " + Tmp("inc") + "\n", DICT_ORIGIN_SAVED);
  ASSERT_TRUE(Dictionary_Write(dict, Tmp("f").c_str(), false));
  EXPECT_EQ(ReadFile(Tmp("f")), "a = 1\ninclude " + Tmp("inc") + "\n\ni = \"9\"\n");
}

TEST_F(WriterTest, KeepsTheModeAndALinkAndAddsExecuteWithAnInterpreterLine) {
  ReadFrom(Tmp("f"), "a = 1\n");
  ASSERT_EQ(chmod(Tmp("f").c_str(), 0640), 0);
  ASSERT_TRUE(Dictionary_Write(dict, Tmp("f").c_str(), false));
  struct stat st{};
  ASSERT_EQ(stat(Tmp("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Through a symbolic link: the link stays, its target changes.
  ASSERT_EQ(symlink(Tmp("f").c_str(), Tmp("link").c_str()), 0);
  bool no = false;
  Dictionary_Set(dict, &no, DICT_BOOL, "b");
  ASSERT_TRUE(Dictionary_Write(dict, Tmp("link").c_str(), false));
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a file.
  ASSERT_EQ(lstat(Tmp("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(Tmp("f")), "a = 1\n\nb = FALSE\n");

  // A link to something that is not a regular file is not replaced.
  ASSERT_EQ(symlink("/dev/null", Tmp("null").c_str()), 0);
  Msg_Clear();
  EXPECT_FALSE(Dictionary_Write(dict, Tmp("null").c_str(), false));
  EXPECT_EQ(std::string(Msg_PendingText()), "Cannot write dictionary file " + Tmp("null") + ": it is not a regular file\n");
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_FALSE(Dictionary_Write(dict, Tmp("").c_str(), false));

  // No program path and no "pelnix.fullpath": no interpreter line.
  ASSERT_TRUE(Dictionary_Write(dict, Tmp("f").c_str(), true));
  ASSERT_EQ(stat(Tmp("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  Config_SetFromString("pelnix.fullpath=/opt/pelnix/bin/tool");
  struct Case {
    // Execute is added for those who may read: 0640 becomes 0750, with nothing for others, while
    // 0644 becomes 0755.
    mode_t before, after;
  } cases[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}};
  for (const Case& c : cases) {
    ReadFrom(Tmp("g"), "a = 1\n");
    ASSERT_EQ(chmod(Tmp("g").c_str(), c.before), 0);
    ASSERT_TRUE(Dictionary_Write(dict, Tmp("g").c_str(), true));
    ASSERT_EQ(stat(Tmp("g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    EXPECT_EQ(ReadFile(Tmp("g")), "#!/opt/pelnix/bin/tool\na = 1\n");
  }
  // A file that begins with "#!" keeps its line and gets no second one.
  ReadFrom(Tmp("g"), "#!/bin/other\na = 1\n");
  ASSERT_TRUE(Dictionary_Write(dict, Tmp("g").c_str(), true));
  EXPECT_EQ(ReadFile(Tmp("g")), "#!/bin/other\na = 1\n");
}

// Fails the n-th call of the file operations the writer makes.
int g_failAt = 0;
int g_calls = 0;
// Every call advances the shared counter, so an override must ask once per operation. With
// g_failAt at 3 the third counted operation fails, whichever kind it is, and the later ones go
// through.
bool Due() { return ++g_calls == g_failAt; }

TEST_F(WriterTest, EveryFailedStepLeavesTheOldFileAndNoTemporary) {
  const std::string old = "# keep me\na = 1\n";
  ReadFrom(Tmp("f"), old);
  ASSERT_EQ(chmod(Tmp("f").c_str(), 0640), 0);
  bool no = false;
  Dictionary_Set(dict, &no, DICT_BOOL, "b");
  // A small write size, so that the content takes several writes.
  testsupport::SyscallOverride open(g_sys.open, [](const char* p, int f, mode_t m) -> int {
    // The flag is tested first, so opens that do not create a file neither fail nor advance the
    // counter. The comma expression sets errno and then yields -1.
    if ((f & O_CREAT) != 0 && Due()) return errno = ENOSPC, -1;
    return Syscall_Defaults().open(p, f, m);
  });
  testsupport::SyscallOverride write(g_sys.write, [](int fd, const void* b, size_t n) -> ssize_t {
    if (Due()) return errno = ENOSPC, -1;
    // Taking at most 4 bytes also makes the writer carry on after short writes.
    return Syscall_Defaults().write(fd, b, n < 4 ? n : 4);
  });
  testsupport::SyscallOverride fchmod(g_sys.fchmod, [](int fd, mode_t m) -> int {
    if (Due()) return errno = EPERM, -1;
    return Syscall_Defaults().fchmod(fd, m);
  });
  testsupport::SyscallOverride fsync(g_sys.fsync, [](int fd) -> int {
    if (Due()) return errno = EIO, -1;
    return Syscall_Defaults().fsync(fd);
  });
  testsupport::SyscallOverride close(g_sys.close, [](int fd) -> int {
    // The descriptor is really closed before the error is reported, so the failing run does not
    // leak it.
    int rc = Syscall_Defaults().close(fd);
    if (Due()) return errno = EIO, -1;
    return rc;
  });
  testsupport::SyscallOverride rename(g_sys.rename, [](const char* a, const char* b) -> int {
    if (Due()) return errno = EXDEV, -1;
    return Syscall_Defaults().rename(a, b);
  });
  int failures = 0;
  // The loop has no end condition of its own: it stops at the first run that succeeds, when
  // g_failAt has passed the last counted call. The entry "b" must stay pending after each failure,
  // or the next run would have nothing to append.
  for (g_failAt = 1;; ++g_failAt) {
    g_calls = 0;
    Msg_Clear();
    bool ok = Dictionary_Write(dict, Tmp("f").c_str(), false);
    if (ok) break;
    ++failures;
    EXPECT_EQ(ReadFile(Tmp("f")), old) << "failing call " << g_failAt;
    EXPECT_EQ(StrayFiles("f"), 0) << "failing call " << g_failAt;
    std::string pending = Msg_PendingText();
    // rfind with position 0 tests for a prefix, since the error text in the parentheses depends on
    // the step that failed.
    EXPECT_TRUE(pending.rfind("Cannot write dictionary file " + Tmp("f") + " (", 0) == 0 ||
                pending == "Cannot open dictionary file " + Tmp("f") + "\n" ||
                pending.rfind("Cannot change mode of file " + Tmp("f") + " (", 0) == 0)
        << pending;
    ASSERT_LT(g_failAt, 100);
  }
  // open, fchmod, the writes of 4 bytes, fsync, close, rename: every one
  // was failed once.
  const std::string fresh = old + "\nb = FALSE\n";
  // The new text has 16 + 11 = 27 bytes, so (27 + 3) / 4 gives 7 writes, the last of 3 bytes. With
  // the five single steps that makes 12 failures.
  EXPECT_EQ(failures, 5 + static_cast<int>((fresh.size() + 3) / 4));
  EXPECT_EQ(ReadFile(Tmp("f")), fresh);
  struct stat st{};
  ASSERT_EQ(stat(Tmp("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(StrayFiles("f"), 0);
}

// A save in a child process that counts its steps: each write (of one
// byte per call) and the moments before and after its rename. It reports
// each step on a pipe and, at step g_stopAt, stops there for its parent to
// kill it: so the kill lands at exactly the step chosen, whatever the
// machine's speed.
int g_stepReport = -1, g_stopAt = -1, g_step = 0;

void Step() {
  ++g_step;
  if (g_stopAt >= 0 && g_step != g_stopAt) return;
  char c = 's';
  if (write(g_stepReport, &c, 1) != 1) _exit(3);
  if (g_step == g_stopAt) {
    for (;;) pause();
  }
}

ssize_t SteppedWrite(int fd, const void* b, size_t n) {
  Step();
  return Syscall_Defaults().write(fd, b, n > 0 ? 1 : 0);
}

int SteppedRename(const char* from, const char* to) {
  Step();
  int rc = Syscall_Defaults().rename(from, to);
  Step();
  return rc;
}

TEST_F(WriterTest, PreferencesSaveKilledAnywhereLeavesTheOldFileOrTheNewOne) {
  std::string prefs = Home(".pelnix/preferences");
  std::string old = "# my preferences\n";
  for (int i = 0; i < 40; ++i) old += "pref.old" + std::to_string(i) + " = TRUE\n";
  Put(prefs, old);
  // A save that stops at step `stopAt` (never, when negative); answers its
  // process and the reading end of its steps' pipe.
  auto startSave = [&](int stopAt) {
    testsupport::WriteFile(prefs, old);
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      g_stepReport = report[1];
      g_stopAt = stopAt;
      g_sys.write = SteppedWrite;
      g_sys.rename = SteppedRename;
      Config_ResetForTest();
      Config_SetSystemPaths(HostFile().c_str(), Tmp("lib").c_str());
      Config_SetBool(false, "hint.test.killed");
      _exit(Config_SavePreferences() ? 0 : 1);
    }
    close(report[1]);
    return std::make_pair(child, report[0]);
  };
  // One save run to its end gives its steps: a write per byte, then the
  // rename's two.
  auto [first, firstSteps] = startSave(-1);
  ASSERT_GE(first, 0);
  const int steps = static_cast<int>(testsupport::ReadAll(firstSteps).size());
  close(firstSteps);
  int firstStatus = 0;
  waitpid(first, &firstStatus, 0);
  ASSERT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0);
  const std::string fresh = old + "\nhint.test.killed = FALSE\n";
  ASSERT_EQ(ReadFile(prefs), fresh);
  ASSERT_GE(steps, static_cast<int>(fresh.size()) + 2);

  // Kills at 30 steps from the first to the last: every one before the
  // rename leaves the old file, the one after it the new.
  const int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    const int at = 1 + round * (steps - 1) / (kRounds - 1);
    auto [child, stepsRead] = startSave(at);
    ASSERT_GE(child, 0);
    char c;
    EXPECT_EQ(read(stepsRead, &c, 1), 1) << "round " << round << ": the save did not reach step " << at;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(stepsRead);
    EXPECT_EQ(ReadFile(prefs), at < steps ? old : fresh) << "round " << round << ", killed at step " << at << " of " << steps;
    // A killed save may leave its private temporary behind, never the file.
    for (const auto& e : std::filesystem::directory_iterator(Home(".pelnix"))) {
      if (e.path().filename() != "preferences") std::filesystem::remove(e.path());
    }
  }
}

}  // namespace
