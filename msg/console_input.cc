// The console front end's reader over a stdio stream.
#include "msg/console_input.h"

#include <cctype>
#include <cerrno>
#include <climits>

namespace {

ConsoleWaitHooks g_waitHooks{};

// One character, or EOF at the end of the input or on a read error. A read
// that a signal interrupted is neither: it is tried again, after the hooks
// had their say.
int ConsoleGetc(std::FILE* in) {
  for (;;) {
    if (g_waitHooks.enter != nullptr) g_waitHooks.enter();
    errno = 0;
    const int c = std::getc(in);
    const int err = errno;
    if (g_waitHooks.leave != nullptr) g_waitHooks.leave();
    if (c != EOF || !std::ferror(in) || err != EINTR) return c;
    std::clearerr(in);
  }
}

bool IsSpace(int c) { return c != EOF && std::isspace(static_cast<unsigned char>(c)); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The first character that is not white space, or EOF.
int SkipSpace(std::FILE* in) {
  int c;
  do {
    c = ConsoleGetc(in);
  } while (IsSpace(c));
  return c;
}

// Gives back a character looked at but not taken; EOF is not a character.
void PutBack(int c, std::FILE* in) {
  if (c != EOF) std::ungetc(c, in);
}

}  // namespace

ConsoleRead ConsoleInput::ReadInt(int* value) {
  int c = SkipSpace(in_);
  if (c == EOF) return ConsoleRead::kEnd;
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = ConsoleGetc(in_);
  }
  if (!IsDigit(c)) {
    PutBack(c, in_);
    return ConsoleRead::kOther;
  }
  // Once the magnitude is past INT_MAX it stops growing (it can no longer
  // come back into range), but the remaining digits are still taken.
  long long n = 0;
  for (; IsDigit(c); c = ConsoleGetc(in_)) {
    if (n <= INT_MAX) n = n * 10 + (c - '0');
  }
  PutBack(c, in_);
  if (negative) n = -n;
  *value = n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return ConsoleRead::kValue;
}

ConsoleRead ConsoleInput::ReadWord(std::string* word, std::size_t maxLength) {
  int c = SkipSpace(in_);
  if (c == EOF) return ConsoleRead::kEnd;
  word->clear();
  bool tooLong = false;
  for (; c != EOF && !IsSpace(c); c = ConsoleGetc(in_)) {
    if (word->size() < maxLength) {
      word->push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  PutBack(c, in_);
  if (tooLong) {
    word->clear();
    return ConsoleRead::kOther;
  }
  return ConsoleRead::kValue;
}

ConsoleRead ConsoleInput::ReadChar(int* c) {
  *c = ConsoleGetc(in_);
  return *c == EOF ? ConsoleRead::kEnd : ConsoleRead::kValue;
}

bool ConsoleInput::DiscardLine() {
  // Ends at the newline or at the end of input, whichever comes first.
  for (;;) {
    int c = ConsoleGetc(in_);
    if (c == '\n') return true;
    if (c == EOF) return false;
  }
}

void ConsoleInput_SetWaitHooks(ConsoleWaitHooks hooks) { g_waitHooks = hooks; }
