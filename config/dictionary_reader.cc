// The dictionary file reader: assignments become untyped entries, every line
// of the top-level file is kept (with a link to the entry it defined) for the
// writer, and include lines read other files (a relative name beside the
// file that includes it).
//
// Hostile files are bounded: lines are read in pieces of at most 2047 bytes;
// only regular files are read (a FIFO or a device would stall or never end);
// an include of a file already being read is refused, nesting stops at 30
// levels and one read opens at most kMaxIncludes included files, so that no
// set of files makes the reader loop or blow up. A line holding a NUL byte
// is not text and ends the file like a syntax error. When a top-level file
// ends early on an error, its remaining lines are still kept (defining
// nothing), so that writing the dictionary back never drops them.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/dictionary_internal.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

constexpr size_t kLineMax = 2047;  // a line buffer of 2048 bytes
constexpr int kMaxDepth = 30;
constexpr int kMaxIncludes = 1000;

// One input file, read in pieces: a piece ends after a newline or at
// kLineMax bytes, whichever comes first.
class DictInput {
 public:
  // The buffer is on the heap: includes nest 30 deep.
  explicit DictInput(int fd) : fd_(fd), buf_(new char[kBufferSize]) {}
  enum Result { kPiece, kEnd, kError };

  Result Next(std::string& piece) {
    piece.clear();
    while (piece.size() < kLineMax) {
      if (pos_ == len_) {
        if (eof_) break;
        ssize_t n = g_sys.read(fd_, buf_.get(), kBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error_ = errno;
          return kError;
        }
        if (n == 0) {
          eof_ = true;
          break;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      size_t want = kLineMax - piece.size();
      size_t avail = len_ - pos_;
      size_t take = avail < want ? avail : want;
      const char* start = buf_.get() + pos_;
      const void* nl = std::memchr(start, '\n', take);
      if (nl != nullptr) take = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      piece.append(start, take);
      pos_ += take;
      if (nl != nullptr) break;
    }
    return piece.empty() ? kEnd : kPiece;
  }
  int error() const { return error_; }

 private:
  static constexpr size_t kBufferSize = 16384;
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

struct DictParsedLine {
  std::string name, value, raw, include;
  bool hasName = false, hasInclude = false;
};

// What one read shares across its includes.
struct DictReadState {
  int origin = 0;
  int includes = 0;
  std::vector<std::pair<dev_t, ino_t>> open;  // files being read, outermost first
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsContent(char c) { return c == '\0' || c == '#' || c == '\r' || c == '\n'; }

// The next token of `text`: a quoted run, a single "=", or a word; null when
// the rest is blank or a comment.
const char* DictNextToken(Dictionary* dict, const char* text, size_t* length) {
  while (IsBlank(*text)) ++text;
  *length = 0;
  if (EndsContent(*text)) return nullptr;
  if (*text == '"' || *text == '\'') {
    const char* close = std::strchr(text + 1, *text);
    if (close == nullptr) {
      DictError(dict, "Missing closing quote\n");
      *length = std::strlen(text);
    } else {
      *length = static_cast<size_t>(close - text) + 1;
    }
    return text;
  }
  if (*text == '=') {
    *length = 1;
    return text;
  }
  const char* end = text;
  while (!EndsContent(*end) && !IsBlank(*end) && *end != '"' && *end != '\'' && *end != '=') ++end;
  *length = static_cast<size_t>(end - text);
  return text;
}

// The value after an "=": up to a comment or the line's end, trailing
// blanks removed; null when empty.
const char* DictScanValue(const char* text, size_t* length) {
  while (IsBlank(*text)) ++text;
  const char* end = text;
  while (!EndsContent(*end)) ++end;
  while (end > text && IsBlank(end[-1])) --end;
  *length = static_cast<size_t>(end - text);
  return *length > 0 ? text : nullptr;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Parses one piece into `out`. False after posting an error.
bool DictParse(Dictionary* dict, const std::string& piece, DictParsedLine& out) {
  if (piece.find('\0') != std::string::npos) {
    DictError(dict, "Line contains a NUL byte and is not text\n");
    return false;
  }
  const char* text = piece.c_str();
  size_t len = 0;
  const char* tok = DictNextToken(dict, text, &len);
  if (tok == nullptr) return true;
  if (len == 7 && std::strncmp(tok, "include", 7) == 0) {
    size_t nameLen = 0;
    const char* name = DictNextToken(dict, tok + len, &nameLen);
    if (name == nullptr) {
      DictError(dict, "No file specified for include\n");
      return false;
    }
    if (nameLen == 1 && *name == '=') {
      DictError(dict, "Syntax error in include\n");
      return false;
    }
    std::string file(name, nameLen);
    if (IsQuote(file[0])) {
      // A closed quote is dropped with its opening one; an unclosed one
      // (already reported) loses the line end it ran into.
      if (file.size() >= 2 && file.back() == file[0]) {
        file = file.substr(1, file.size() - 2);
      } else {
        file.erase(0, 1);
        while (!file.empty() && (file.back() == '\n' || file.back() == '\r')) file.pop_back();
      }
    }
    size_t moreLen = 0;
    if (DictNextToken(dict, name + nameLen, &moreLen) != nullptr) {
      DictError(dict, "Syntax error in include\n");
      return false;
    }
    out.include = std::move(file);
    out.hasInclude = true;
    return true;
  }
  std::string name(tok, len);
  size_t eqLen = 0;
  const char* eq = DictNextToken(dict, tok + len, &eqLen);
  if (eq == nullptr || eqLen != 1 || *eq != '=') {
    DictError(dict, "Malformed assignment\n");
    return false;
  }
  size_t valueLen = 0;
  const char* value = DictScanValue(eq + 1, &valueLen);
  if (value == nullptr) {
    DictError(dict, "Missing right-hand side of assignment\n");
    return false;
  }
  if (*value == '=') {
    DictError(dict, "Values may not begin with '='\n");
    return false;
  }
  if (IsQuote(*value)) {
    // First and last character go, whatever they are; a lone quote
    // leaves the empty text.
    out.value = valueLen >= 2 ? std::string(value + 1, valueLen - 2) : std::string();
  } else {
    out.value.assign(value, valueLen);
  }
  out.name = std::move(name);
  out.hasName = true;
  return true;
}

char* DictCopy(const std::string& text, const char* panicText) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) Panic("%s", panicText);
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void DictKeep(Dictionary* dict, const std::string& raw, DictEntry* entry) {
  DictAddLine(dict, DictCopy(raw, "Dict: Out of memory\n"), raw.size(), entry);
}

// Opens a file to read as a dictionary: regular files only, without waiting
// on a FIFO. Answers the descriptor, or -1 with errno set (ENODEV for a
// file that is not regular), and its identity.
int DictOpenRegular(const char* name, struct stat* st) {
  UniqueFd fd(g_sys.open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd.valid()) return -1;
  if (g_sys.fstat(fd.get(), st) != 0) return -1;
  if (!S_ISREG(st->st_mode)) {
    errno = ENODEV;
    return -1;
  }
  return fd.release();
}

bool DictBeingRead(const DictReadState& state, const struct stat& st) {
  for (const auto& id : state.open) {
    if (id.first == st.st_dev && id.second == st.st_ino) return true;
  }
  return false;
}

void DictReadStream(Dictionary* dict, DictInput& in, int depth, DictReadState& state);

// Reads the file an include line names. False when the including file
// must end here.
bool DictInclude(Dictionary* dict, const std::string& written, int depth, DictReadState& state) {
  // A relative name is taken beside the including file (standard input:
  // in the current directory), not in whatever directory the program was
  // started from, whose files must not change the configuration.
  std::string file = written;
  const char* including = dict->currentFile;
  const char* slash = including != nullptr ? std::strrchr(including, '/') : nullptr;
  if (!file.empty() && file[0] != '/' && slash != nullptr) {
    file = std::string(including, static_cast<size_t>(slash - including) + 1) + file;
  }
  struct stat st{};
  int raw = DictOpenRegular(file.c_str(), &st);
  if (raw < 0) {
    DictError(dict, "Cannot open dict include file %s\n", file.c_str());
    return false;
  }
  UniqueFd fd(raw);
  if (DictBeingRead(state, st)) {
    DictError(dict, "Include of %s skipped: that file is already being read\n", file.c_str());
    return true;
  }
  if (state.includes >= kMaxIncludes) {
    DictError(dict, "Include of %s skipped: too many included files\n", file.c_str());
    return true;
  }
  ++state.includes;
  // Messages name the included file and its own lines while it is read.
  char* savedFile = dict->currentFile;
  int savedLine = dict->currentLine;
  dict->currentFile = DictCopy(file, "DictReadLine: can't allocate memory\n");
  dict->currentLine = 0;
  state.open.emplace_back(st.st_dev, st.st_ino);
  DictInput in(fd.get());
  DictReadStream(dict, in, depth + 1, state);
  state.open.pop_back();
  std::free(dict->currentFile);
  dict->currentFile = savedFile;
  dict->currentLine = savedLine;
  return true;
}

void DictReadStream(Dictionary* dict, DictInput& in, int depth, DictReadState& state) {
  if (depth > kMaxDepth) {
    DictError(dict, "Too many include levels\n");
    return;
  }
  std::string piece;
  bool failed = false;
  for (;;) {
    DictInput::Result r = in.Next(piece);
    if (r == DictInput::kEnd) break;
    if (r == DictInput::kError) {
      DictError(dict, "Cannot read dictionary file %s (%s)\n", dict->currentFile, Msg_ErrNumString(in.error()));
      if (depth == 0) dict->incomplete = true;
      break;
    }
    if (dict->currentLine < INT_MAX) ++dict->currentLine;
    if (failed) {
      // After an error nothing more is read, but the top-level file's
      // lines are kept as they are.
      DictKeep(dict, piece, nullptr);
      continue;
    }
    DictParsedLine line;
    if (!DictParse(dict, piece, line)) {
      if (depth != 0) break;
      failed = true;
      dict->stoppedAtLine = dict->currentLine;
      DictKeep(dict, piece, nullptr);
      continue;
    }
    DictEntry* entry = nullptr;
    if (line.hasName) {
      // Names are cut like every formatted name before they are compared.
      if (line.name.size() >= DICT_NAME_SIZE) line.name.resize(DICT_NAME_SIZE - 1);
      if (DictLookup(dict, line.name.c_str()) != nullptr) {
        DictError(dict, "Variable `%s' is already defined\n", line.name.c_str());
      } else {
        entry = DictAddEntry(dict, DictCopy(line.name, "DictReadLine: can't allocate memory\n"),
                             DictCopy(line.value, "DictReadLine: can't allocate memory\n"), state.origin);
      }
    } else if (line.hasInclude) {
      if (!DictInclude(dict, line.include, depth, state)) {
        if (depth != 0) break;
        failed = true;
        dict->stoppedAtLine = dict->currentLine;
      }
    }
    if (depth == 0) DictKeep(dict, piece, entry);
  }
}

}  // namespace

void Dictionary_Read(Dictionary* dict, const char* fileName, int origin) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  if (fileName == nullptr) {
    Dictionary_Clear(dict);
    return;
  }
  bool isStdin = std::strcmp(fileName, "-") == 0;
  UniqueFd owned;
  struct stat st{};
  if (!isStdin) {
    if (g_sys.stat(fileName, &st) != 0) {
      DictError(nullptr, "Cannot stat dictionary file %s (%s)\n", fileName, Msg_ErrString());
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      DictError(nullptr, "File %s is a directory\n", fileName);
      return;
    }
    owned.reset(DictOpenRegular(fileName, &st));
    if (!owned.valid()) {
      if (errno == ENODEV) {
        DictError(nullptr, "File %s is not a regular file\n", fileName);
      } else {
        DictError(nullptr, "Cannot open dictionary file %s (%s)\n", fileName, Msg_ErrString());
      }
      return;
    }
  }
  Dictionary_Clear(dict);
  DIAG_ASSERT(FILEID_DICTIONARY, dict->currentFile == nullptr);
  dict->currentFile = DictCopy(isStdin ? "<stdin>" : fileName, "DictReadLine: can't allocate memory\n");
  dict->currentLine = 0;
  DictReadState state;
  state.origin = origin;
  if (!isStdin) state.open.emplace_back(st.st_dev, st.st_ino);
  DictInput in(isStdin ? 0 : owned.get());
  DictReadStream(dict, in, 0, state);
  std::free(dict->currentFile);
  dict->currentFile = nullptr;
  dict->currentLine = 0;
}
