// The console front end's reader: answers read from a stdio stream one
// character at a time, the way the dialogs need them (a decimal number, a
// word, a single character, the rest of a line).
//
// Every read reports end of input (end of file or a read error) instead of
// waiting for more, so that no dialog can loop on a stream that has ended.
// A read interrupted by a signal is not the end of the input: it is tried
// again.
// The reader keeps no state of its own: a character it looks at and does not
// take is pushed back into the stream, so a new reader over the same stream
// carries on where the last one stopped.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// What one read found.
enum class ConsoleRead {
  kValue,  // the thing asked for was read
  kOther,  // something else stands in the input; what was read is consumed
  kEnd,    // the input ended before anything could be read
};

class ConsoleInput {
 public:
  // Reads from `in`, which the caller keeps open while the reader is used.
  explicit ConsoleInput(std::FILE* in) : in_(in) {}

  // Skips white space (newlines included), then reads an optionally signed
  // decimal integer, stopping before the first character that is not a
  // digit. A number beyond the range of int reads as INT_MIN or INT_MAX.
  // kOther when no digit follows (a sign without digits is consumed, the
  // offending character is not).
  ConsoleRead ReadInt(int* value);

  // Skips white space (newlines included), then reads a word up to the next
  // white space, which is left unread. kOther, with the whole word consumed,
  // when the word is longer than `maxLength` characters.
  ConsoleRead ReadWord(std::string* word, std::size_t maxLength);

  // Reads one character, white space included.
  ConsoleRead ReadChar(int* c);

  // Reads characters up to and including the next newline. False when the
  // input ends first.
  bool DiscardLine();

 private:
  std::FILE* in_;
};

// Calls around every wait for input, for a program that ends on a signal:
// `enter` runs right before each read of the stream (which may wait),
// `leave` right after it, also when a signal interrupted it. The program's
// handler can then end the process at once while a dialog waits for an
// answer, instead of leaving the dialog waiting. Either may be null; by
// default both are. Process-wide, for every reader.
struct ConsoleWaitHooks {
  void (*enter)();
  void (*leave)();
};
void ConsoleInput_SetWaitHooks(ConsoleWaitHooks hooks);
