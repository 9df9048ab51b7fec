// Parsing the command line of pelnix-disk. Options follow the subcommand
// and may stand between its arguments; "--" ends them. Every option is one
// row of kOptions: its names, its value, the subcommands that take it, its
// help and what it sets. The parser, the help of each subcommand and the
// bash completion (which reads that help) all come from the one table.
#include "disktool/cli.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "disktool/commands.h"

namespace {

// The most clients `serve --shared` lets in at once: each has a thread and
// buffers of its own.
constexpr unsigned kMaxShared = 1024;

// The longest export name and description an NBD client is sent.
constexpr size_t kMaxNbdString = 4096;

// The most queues --queues asks of the ublk driver.
constexpr uint32_t kMaxQueues = 64;

// Reads a decimal number from 1 to 4294967295 and leaves *value alone on failure. Zero is refused,
// which lets --queues use 0 for "not given". The first character must be a digit because strtoull
// would also take blanks and a sign, turning "-1" into a huge number.
bool ParseU32(const char* text, uint32_t* value) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Three kinds of bad input end here: a number too large for strtoull (errno), text after the
  // digits as in "12x" (*end), and a value that does not fit 32 bits.
  if (errno != 0 || *end != '\0' || v == 0 || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// A decimal number from `min` to `max`.
bool ParseBounded(const char* text, unsigned long min, unsigned long max, unsigned long* value) {
  // Keeps out the blanks and signs that strtoull accepts, and the empty string, whose first
  // character is the terminator.
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Both limits are included, so a port of 65535 passes and 65536 does not.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

// The value of --json=VALUE; none means yes.
bool ParseYesNo(const char* value, bool* on) {
  // getopt_long leaves optarg null when an optional value is left out, as in a bare --json.
  if (value == nullptr) {
    *on = true;
    return true;
  }
  for (const char* yes : {"yes", "true", "on", "1"}) {
    if (strcasecmp(value, yes) == 0) {
      *on = true;
      return true;
    }
  }
  for (const char* no : {"no", "false", "off", "0"}) {
    if (strcasecmp(value, no) == 0) {
      *on = false;
      return true;
    }
  }
  // No word matched: *on keeps its earlier value and the caller words the refusal.
  return false;
}

// Always answers false, so a setter can end in `test || UsageError(...)` and report and fail in
// one expression.
bool UsageError(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// What an option sets from its value (null when it takes none); false with
// the reason when the value is not one it takes.
using OptionSetter = bool (*)(DiskToolOptions* opts, const char* value, std::string* error);

// One option of pelnix-disk.
struct OptionRow {
  char letter;       // the short form; 0 for none
  const char* name;  // the long form; null for none
  // What it takes: null nothing; "[=...]" a value it may take; otherwise
  // the value's name as the help shows it. The completion offers the words
  // of "a|b", file names for FILE, PATH, DIR and NEWPARENT, nothing else.
  const char* value;
  // An empty list means no subcommand takes it. That is the case of --version, which is answered
  // only as the first word and refused after a subcommand.
  const char* takenBy;  // the subcommands that take it, blank-separated; "*" every one
  const char* help;     // wrapped by the help
  OptionSetter set;     // null for --help and --version, which the parser answers itself
};

// The order of the rows is their order in the help, and a row's index is part of the value
// getopt_long answers for its long name. Long names must be unique; a letter may stand in two rows
// only if no subcommand takes both. A setter such as `return o->yes = true` uses the assigned
// value as its success.
const OptionRow kOptions[] = {
    {'y', "yes", nullptr, "create child shrink copy convert",
     "answer Yes to the questions (overwrite, shrink); without it, and with standard input not a terminal, a question takes the answer that changes nothing",
     [](DiskToolOptions* o, const char*, std::string*) { return o->yes = true; }},
    {'q', "quiet", nullptr, "create child commit shrink copy delete convert rebase attach",
     "show no progress lines (nor the lines of attach on the device it serves)",
     [](DiskToolOptions* o, const char*, std::string*) {
       o->progress = DiskToolProgress::kNever;
       return true;
     }},
    {'p', "progress", nullptr, "commit shrink copy convert rebase",
     "show progress lines even when standard error is not a terminal (one line each); of -p and -q the last given counts",
     [](DiskToolOptions* o, const char*, std::string*) {
       o->progress = DiskToolProgress::kAlways;
       return true;
     }},
    {'h', "help", nullptr, "*", "show this help", nullptr},
    {0, "version", nullptr, "", "show the version", nullptr},
    {0, "json", "[=yes|no]", "info map check partitions measure", "print JSON",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       return ParseYesNo(v, &o->json) || UsageError(e, std::string("--json takes yes or no, not: ") + v);
     }},
    {0, "output", "json|human", "info map check partitions measure",
     "json: print JSON, as --json; human: for a person to read (the default); of the two options the last given counts",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       // Writes the same field as --json, so `--output human` also undoes a --json given before
       // it.
       o->json = std::strcmp(v, "json") == 0;
       return o->json || std::strcmp(v, "human") == 0 ||
              UsageError(e, std::string("--output takes json or human, not: ") + v);
     }},
    {0, "backing-chain", nullptr, "info", "describe every file of the chain, as info always does",
     [](DiskToolOptions*, const char*, std::string*) { return true; }},
    {0, "reserve", "SIZE", "create child",
     "preallocate SIZE bytes of the new file (rounded up to whole pairs of sectors): its first tables and grains are written there, so it grows only once they are used up",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       // Kept apart from the byte count because "0" is a valid SIZE, so a count of 0 does not show
       // that the option was absent.
       o->haveReserve = true;
       return DiskTool_ParseSize(v, &o->reserveBytes) || UsageError(e, std::string("not a SIZE: ") + v);
     }},
    {0, "geometry", "C,H,S", "create",
     "make the disk of exactly C cylinders, H heads and S sectors per track (each from 1 to 4294967295, C*H*S at most 4293916896, or 4193025 with --compat) instead of SIZE",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       // Also makes FormGiven choose the usage form without SIZE, so that a SIZE given as well is
       // one argument too many.
       o->haveGeometry = true;
       return DiskTool_ParseGeometry(v, &o->cylinders, &o->heads, &o->sectors) ||
              UsageError(e, std::string("not a geometry C,H,S of numbers from 1 to 4294967295: ") + v);
     }},
    {0, "compat", nullptr, "create resize", "at most 4193025 sectors (2047M), the largest disk older readers of the format take",
     [](DiskToolOptions* o, const char*, std::string*) { return o->compat = true; }},
    {0, "shrink", nullptr, "resize", "allow a size less than the disk has (every byte past it must read as zeros)",
     [](DiskToolOptions* o, const char*, std::string*) { return o->shrink = true; }},
    {'f', nullptr, "raw|cow", "convert serve",
     "the format of SOURCE or DISK (default: convert tells it from the header, serve takes a COW disk)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       // Stored before it is tested; a refusal ends the whole parse, so no later step of the
       // parser works with a bad word.
       o->inFormat = v;
       return o->inFormat == "raw" || o->inFormat == "cow" ||
              UsageError(e, std::string("not a format (raw or cow): ") + v);
     }},
    {'O', nullptr, "raw|cow", "convert measure", "the format of NEWFILE (default: the other one)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       o->outFormat = v;
       return o->outFormat == "raw" || o->outFormat == "cow" ||
              UsageError(e, std::string("not a format (raw or cow): ") + v);
     }},
    {'n', nullptr, nullptr, "convert",
     "write into the existing NEWFILE, of SOURCE's size and of the -O format, instead of making it",
     [](DiskToolOptions* o, const char*, std::string*) { return o->noCreate = true; }},
    {'S', nullptr, "SIZE", "convert",
     "leave the runs of zeros of SIZE bytes (aligned to SIZE) as holes of a raw NEWFILE, or unwritten with -n: a power of two from 512 to 1M, or 0 to write every byte (default 4K; a COW disk never stores a new grain of zeros)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       o->haveSparseSize = true;
       const uint64_t& n = o->sparseSize;
       // `n` refers to the field that DiskTool_ParseSize fills, so that call must stay first in
       // the condition. A power of two has a single bit set: 4096 & 4095 is 0 and passes, while
       // 6144 & 6143 is 4096 and fails. Zero skips both the range and the bit test.
       return (DiskTool_ParseSize(v, &o->sparseSize) && (n == 0 || (n >= 512 && n <= (1u << 20) && (n & (n - 1)) == 0))) ||
              UsageError(e, std::string("-S takes 0 or a power of two from 512 to 1M, not: ") + v);
     }},
    {0, "target-is-zero", nullptr, "convert", "with -n: NEWFILE reads as zeros already, so runs of zeros are not written",
     [](DiskToolOptions* o, const char*, std::string*) { return o->targetIsZero = true; }},
    {'b', nullptr, "NEWPARENT", "rebase", "the parent to record (required)",
     [](DiskToolOptions* o, const char* v, std::string*) {
       o->backing = v;
       return true;
     }},
    {'u', nullptr, nullptr, "rebase", "unsafe: record NEWPARENT without copying any grain",
     [](DiskToolOptions* o, const char*, std::string*) { return o->unsafe = true; }},
    {'U', "force-share", nullptr, "info map check partitions convert serve compare measure",
     "read without taking a lock, even where none can be made (convert: its SOURCE; serve: with -r only); a writer may change the data meanwhile",
     [](DiskToolOptions* o, const char*, std::string*) { return o->forceShare = true; }},
    {'s', "strict", nullptr, "compare", "strict: the lengths and the stored ranges must be the same too",
     [](DiskToolOptions* o, const char*, std::string*) { return o->strict = true; }},
    {'r', "read-only", nullptr, "serve attach fuse", "refuse writes (reader locks)",
     [](DiskToolOptions* o, const char*, std::string*) { return o->readOnly = o->serve.readOnly = true; }},
    {'r', "repair", "leaks|all", "check",
     "cut off the space at the end of the file that no table points at (all: also clear the table entries that place a table or grain past the end of the file)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       o->repair = v;
       return o->repair == "leaks" || o->repair == "all" ||
              UsageError(e, std::string("-r takes leaks or all, not: ") + v);
     }},
    {0, "snapshot", nullptr, "serve attach fuse", "send writes into a temporary child, removed at the end",
     [](DiskToolOptions* o, const char*, std::string*) { return o->snapshot = o->serve.snapshot = true; }},
    {0, "fork", nullptr, "serve attach", "return once the disk is served, the server going on in the background",
     [](DiskToolOptions* o, const char*, std::string*) { return o->fork = o->serve.fork = true; }},
    {0, "foreground", nullptr, "fuse", "stay in the foreground, its messages on standard error, until unmounted",
     [](DiskToolOptions* o, const char*, std::string*) { return o->serve.foreground = true; }},
    {0, "ublk", nullptr, "attach", "a new ublk device /dev/ublkbN instead of /dev/nbdX",
     [](DiskToolOptions* o, const char*, std::string*) { return o->ublk = true; }},
    {0, "queues", "N", "attach", "serve the ublk device by N queues (1 to 64; default one per processor)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       // ParseU32 refuses 0, so a `queues` of 0 still means that the option was not given, which
       // CheckCombinations relies on.
       return (ParseU32(v, &o->queues) && o->queues <= kMaxQueues) ||
              UsageError(e, "not a number of queues from 1 to " + std::to_string(kMaxQueues) + ": " + v);
     }},
    {0, "socket", "PATH", "serve", "listen on a UNIX socket (private to the user) instead of TCP",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       o->serve.socketPath = v;
       return !o->serve.socketPath.empty() || UsageError(e, "--socket needs a PATH");
     }},
    {0, "bind", "ADDR", "serve", "listen on ADDR (default 127.0.0.1; IPv6 too)",
     [](DiskToolOptions* o, const char* v, std::string*) {
       o->serve.bind = v;
       return true;
     }},
    {0, "port", "N", "serve", "listen on TCP port N (default 10809)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       unsigned long n = 0;
       // The port is kept as text; the number parsed from it serves only to check the range and is
       // then dropped.
       o->serve.port = v;
       return ParseBounded(v, 1, 65535, &n) || UsageError(e, std::string("not a port from 1 to 65535: ") + v);
     }},
    {0, "shared", "N", "serve", "serve up to N clients at once (default 1)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       unsigned long n = 0;
       if (!ParseBounded(v, 1, kMaxShared, &n)) {
         return UsageError(e, "not a number of clients from 1 to " + std::to_string(kMaxShared) + ": " + v);
       }
       // Cannot lose anything: the bound of kMaxShared was checked just above.
       o->serve.shared = static_cast<unsigned>(n);
       return true;
     }},
    {'x', "export-name", "NAME", "serve", "name the whole disk's export NAME instead of \"\" (a partition of that name is not served)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       o->serve.exportName = v;
       // Counts bytes, not characters, so a name in UTF-8 may reach the limit with fewer letters.
       return o->serve.exportName.size() <= kMaxNbdString ||
              UsageError(e, "an export name is at most " + std::to_string(kMaxNbdString) + " bytes");
     }},
    {'D', "description", "TEXT", "serve", "describe the whole disk's export as TEXT (default: its size)",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       o->serve.description = v;
       // Tells an empty TEXT, which is allowed, from no option at all, where the default
       // description applies.
       o->serve.haveDescription = true;
       return o->serve.description.size() <= kMaxNbdString ||
              UsageError(e, "a description is at most " + std::to_string(kMaxNbdString) + " bytes");
     }},
    {0, "run", "CMD", "serve",
     "serve on a private UNIX socket, run CMD by /bin/sh -c with $uri, $nbd and $socket set to reach it, and end when CMD ends, with CMD's exit status",
     [](DiskToolOptions* o, const char* v, std::string* e) {
       o->serve.run = v;
       return !o->serve.run.empty() || UsageError(e, "--run needs a CMD");
     }},
    {0, "exit-with-parent", nullptr, "serve", "end, as at SIGTERM, when the parent process ends",
     [](DiskToolOptions* o, const char*, std::string*) { return o->serve.exitWithParent = true; }},
    {'v', "verbose", nullptr, "serve",
     "log on standard error one line per client served (its address, export, TLS or not), per client refused (why) and per failed request, and, in the foreground, where the server listens and what it exports",
     [](DiskToolOptions* o, const char*, std::string*) { return o->serve.verbose = true; }},
    {0, "persistent", nullptr, "serve", "go on serving after the last client left",
     [](DiskToolOptions* o, const char*, std::string*) { return o->serve.persistent = true; }},
    {0, "pid-file", "FILE", "serve", "write the server's process id to FILE",
     [](DiskToolOptions* o, const char* v, std::string*) {
       o->serve.pidFile = v;
       return true;
     }},
    {0, "tls-creds", "DIR", "serve", "TLS with DIR/ca-cert.pem, server-cert.pem, server-key.pem",
     [](DiskToolOptions* o, const char* v, std::string*) {
       o->serve.tlsCreds = v;
       return true;
     }},
    {0, "tls-psk", "FILE", "serve", "TLS with the pre-shared keys of FILE (psktool's format)",
     [](DiskToolOptions* o, const char* v, std::string*) {
       o->serve.tlsPsk = v;
       return true;
     }},
};

// Pads both the list and the command with blanks so that only whole words match: " map " is found
// in " info map check ", but " heck " is not. The command is therefore compared with its exact
// spelling and case.
bool TakenBy(const OptionRow& row, const std::string& command) {
  if (std::strcmp(row.takenBy, "*") == 0) return true;
  const std::string list = std::string(" ") + row.takenBy + " ";
  return list.find(" " + command + " ") != std::string::npos;
}

}  // namespace

// `name` is the long form without its dashes. Rows that have only a letter, such as -f, cannot be
// asked about here and are skipped before the strcmp, which would not take their null name.
bool DiskTool_TakesOption(const std::string& command, const char* name) {
  for (const OptionRow& row : kOptions) {
    if (row.name != nullptr && std::strcmp(row.name, name) == 0) return TakenBy(row, command);
  }
  return false;
}

namespace {

// "--reserve", "-f", as a message names the option.
std::string OptionName(const OptionRow& row) {
  return row.name != nullptr ? std::string("--") + row.name : std::string("-") + row.letter;
}

// A value in brackets does not count, because it can only be joined on, as in --json=yes; the word
// after such an option is never its value.
bool TakesValue(const OptionRow& row) { return row.value != nullptr && row.value[0] != '['; }

// The left column of an option's help: "  -y, --yes", "      --json[=yes|no]".
std::string OptionColumn(const OptionRow& row) {
  // Both branches are four characters wide, as are ", --" and "  --" after them, so long names
  // line up whether or not there is a letter.
  std::string s = row.letter != 0 ? std::string("  -") + row.letter : "    ";
  if (row.name != nullptr) s += std::string(row.letter != 0 ? ", --" : "  --") + row.name;
  if (row.value != nullptr) s += std::string(row.value[0] == '[' ? "" : " ") + row.value;
  return s;
}

// One option's help: its column, then its text from column 23 (two blanks
// at least after the column, which the completion reads up to them),
// wrapped to lines of at most 79 characters.
void PrintOption(std::FILE* out, const OptionRow& row, const std::string& prefix) {
  constexpr size_t kTextColumn = 22, kWidth = 79;
  std::string line = OptionColumn(row);
  // A column of up to 20 characters is padded to 22: "  -y, --yes" has 11 and gets 11 blanks. A
  // longer one is followed by just two blanks and the text starts further right on the same line.
  line += line.size() + 2 <= kTextColumn ? std::string(kTextColumn - line.size(), ' ') : "  ";
  const std::string text = prefix + row.help;
  bool first = true;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // `first` is true while the line holds no word of the text yet. A word too long for any line
    // is then printed on its own instead of breaking the line again before it.
    if (!first && line.size() + 1 + word.size() > kWidth) {
      std::fprintf(out, "%s\n", line.c_str());
      line.assign(kTextColumn, ' ');
      first = true;
    }
    line += (first ? "" : " ") + word;
    first = false;
    // Steps over the blank. After the last word `end` is the text's size, so `at` passes it and
    // the loop stops.
    at = end + 1;
  }
  // The last line is still held back at this point, since the loop prints a line only when the
  // next word does not fit.
  std::fprintf(out, "%s\n", line.c_str());
}

// The words of each usage line of `s`, one line a form.
std::vector<std::vector<std::string>> UsageForms(const DiskToolSubcommand& s) {
  // Starts with one empty form, so there is always a back() to add words to. For example "a X Y\na
  // Z" becomes {a, X, Y} and {a, Z}.
  std::vector<std::vector<std::string>> forms(1);
  std::string word;
  // The loop has no condition of its own: the terminator must first close the last word, and only
  // then does the body break.
  for (const char* p = s.usage;; ++p) {
    if (*p == ' ' || *p == '\n' || *p == '\0') {
      // Skips the empty words that a run of blanks, or a blank before a newline, would otherwise
      // make.
      if (!word.empty()) forms.back().push_back(word);
      word.clear();
      if (*p == '\0') break;
      if (*p == '\n') forms.emplace_back();
    } else {
      word += *p;
    }
  }
  return forms;
}

// The arguments of a usage form: its words outside brackets, leaving out
// the subcommand's name, options and their values.
std::vector<std::string> FormArguments(const std::vector<std::string>& form) {
  std::vector<std::string> args;
  int depth = 0;
  bool valueNext = false;
  // Word 0 is the subcommand's name, so the arguments are looked for from word 1.
  for (size_t i = 1; i < form.size(); ++i) {
    const std::string& w = form[i];
    // Judged before this word's own brackets are counted, so that a closing word still belongs to
    // its group. In "[-o X] FILE", "[-o" raises the depth to 1, "X]" is inside and brings it back
    // to 0, and only "FILE" is kept.
    const bool outside = depth == 0 && w[0] != '[';
    for (char c : w) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    if (!outside) continue;
    // The word after a required option is that option's value, not an argument: in "-b NEWPARENT
    // FILE" only FILE is counted.
    if (valueNext) {
      valueNext = false;
    } else if (w[0] == '-') {
      valueNext = false;
      for (const OptionRow& row : kOptions) {
        // A usage text may name an option by its letter although OptionName prefers the long form,
        // so both spellings are compared.
        if (OptionName(row) == w || (row.letter != 0 && w == std::string("-") + row.letter)) {
          valueNext = TakesValue(row);
        }
      }
    } else {
      args.push_back(w);
    }
  }
  return args;
}

// The form of the command line given: create --geometry takes no SIZE, and
// a ublk device is numbered by the kernel when it is added.
size_t FormGiven(const DiskToolOptions& opts) {
  // The answer is an index into UsageForms. The usage texts of create and attach therefore need a
  // second line describing these forms, and a change in the order of their lines has to be made
  // here too.
  if (opts.command == "create" && opts.haveGeometry) return 1;
  if (opts.command == "attach" && opts.ublk) return 1;
  return 0;
}

// "FILE", "FILE and SIZE", "A, B and C".
std::string NameList(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined by " and ", those between by a comma; a single name gets neither and
    // an empty list gives an empty string.
    if (i > 0) s += i + 1 == names.size() ? " and " : ", ";
    s += names[i];
  }
  return s;
}

bool CheckArguments(const DiskToolSubcommand& s, const DiskToolOptions& opts, std::string* error) {
  // The expected arguments are read out of the usage text itself, so editing a usage line also
  // changes how many arguments the parser accepts.
  const std::vector<std::string> want = FormArguments(UsageForms(s)[FormGiven(opts)]);
  const std::string name = std::string(s.name) + ": ";
  if (opts.args.size() < want.size()) {
    // Arguments are matched from the left, so the missing ones are the tail of the list: with FILE
    // and SIZE wanted and one word given, the message is "SIZE is missing".
    const std::vector<std::string> missing(want.begin() + static_cast<long>(opts.args.size()), want.end());
    return UsageError(error, name + NameList(missing) + (missing.size() == 1 ? " is" : " are") + " missing");
  }
  if (opts.args.size() > want.size()) {
    // The argument at index want.size() is the first one too many, and the message quotes it.
    return UsageError(error, name + "too many arguments from \"" + opts.args[want.size()] + "\" on; it takes " +
                                 NameList(want));
  }
  return true;
}

// What the options given must agree on, besides which subcommand takes them.
bool CheckCombinations(const DiskToolSubcommand& s, const DiskToolOptions& opts,
                       const std::vector<const OptionRow*>& given, std::string* error) {
  // Asks whether an option stood on the command line, whatever its value. It searches by long
  // name, so a row with only a letter, such as -b, is never found; that one is tested through its
  // field instead.
  auto has = [&](const char* name) {
    return std::any_of(given.begin(), given.end(),
                       [&](const OptionRow* r) { return r->name != nullptr && std::strcmp(r->name, name) == 0; });
  };
  const std::string name = std::string(s.name) + ": ";
  if (opts.forceShare && std::strcmp(s.name, "serve") == 0 && !opts.readOnly) {
    return UsageError(error, name + "-U only with -r: a writer needs its lock");
  }
  if (opts.readOnly && opts.snapshot) return UsageError(error, name + "-r and --snapshot exclude each other");
  // Works because a given --queues can never be 0.
  if (opts.queues != 0 && !opts.ublk) return UsageError(error, name + "--queues needs --ublk");
  if (std::strcmp(s.name, "rebase") == 0 && opts.backing.empty()) return UsageError(error, name + "needs -b NEWPARENT");
  if (has("socket") && (has("bind") || has("port"))) {
    return UsageError(error, name + "listens on --socket or on --bind and --port, not both");
  }
  if (has("tls-creds") && has("tls-psk")) return UsageError(error, name + "takes --tls-creds or --tls-psk, not both");
  if (has("run") && (has("socket") || has("bind") || has("port") || has("fork"))) {
    return UsageError(error, name + "--run listens on a private socket and stays: no --socket, --bind, --port or --fork");
  }
  if (opts.targetIsZero && !opts.noCreate) return UsageError(error, name + "--target-is-zero needs -n");
  if (has("exit-with-parent") && has("fork")) {
    return UsageError(error, name + "--exit-with-parent and --fork exclude each other");
  }
  return true;
}

// "create and child", for the message about an option that `command` does
// not take.
std::string Takers(const OptionRow& row) {
  std::vector<std::string> names;
  std::string list = row.takenBy, word;
  // Runs one step past the end, so that the last name is closed in the same way as one followed by
  // a blank.
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ' ') {
      if (!word.empty()) names.push_back(word);
      word.clear();
    } else {
      word += list[i];
    }
  }
  return NameList(names);
}

// Why an option is refused by a subcommand: it takes none such, and which
// do.
std::string NotTaken(const OptionRow& row) {
  std::string why = "takes no " + OptionName(row);
  // A blank in the list means more than one taker, which makes the verb plural: "(create and child
  // take it)". With an empty list, as for --version, the message stops before the parentheses.
  if (row.takenBy[0] != '\0') why += " (" + Takers(row) + (std::strchr(row.takenBy, ' ') ? " take" : " takes") + " it)";
  return why;
}

// The subcommands a mistyped `word` may have meant: those at most two
// letters from it, or of which it is the start or that start it.
std::string DidYouMean(const std::string& word) {
  std::vector<std::string> close;
  for (size_t i = 0; i < DiskToolSubcommandCount; ++i) {
    const std::string name = DiskToolSubcommands[i].name;
    // rfind from position 0 tests only for a common start. It is needed besides the distance:
    // "conv" is three letters short of "convert" and would not be offered by the distance alone,
    // while "chek" is one letter from "check".
    if (DiskTool_EditDistance(word, name) <= 2 || name.rfind(word, 0) == 0 || word.rfind(name, 0) == 0) close.push_back(name);
  }
  // With nothing close, the message ends after the unknown word and gets no empty question.
  if (close.empty()) return "";
  std::string s = " (did you mean ";
  for (size_t i = 0; i < close.size(); ++i) {
    if (i > 0) s += i + 1 == close.size() ? " or " : ", ";
    s += close[i];
  }
  return s + "?)";
}

// A leading dash gets its own message, since an option in the subcommand's place points to a wrong
// order rather than a misspelling. An empty word is no problem for word[0], which then reads the
// string's terminator.
DiskToolParse UnknownSubcommand(const std::string& word, std::string* error) {
  *error = word[0] == '-' ? "an option must follow a subcommand: " + word
                          : "unknown subcommand: " + word + DidYouMean(word);
  return DiskToolParse::kUsageError;
}

// The short and long options of getopt_long, built from kOptions.
struct GetoptTable {
  std::string letters = ":";  // ':' first: missing values are told apart from unknown options
  std::vector<option> longs;
};

// Whether the letter of `row` stands for another row in `command`: two
// rows may share a letter when no subcommand takes both (-r of serve and
// of check), and the one `command` takes has it.
bool LetterTakenByOther(const OptionRow& row, const std::string& command) {
  // A row that `command` takes itself never gives up its letter, and a row without a letter has
  // none to give up.
  if (row.letter == 0 || TakenBy(row, command)) return false;
  for (const OptionRow& other : kOptions) {
    if (&other != &row && other.letter == row.letter && TakenBy(other, command)) return true;
  }
  return false;
}

// The row of getopt's answer `c` for `command`, or null: a long option
// answers 256 plus its row's index, a short one its letter.
const OptionRow* RowOf(int c, const std::string& command) {
  // Starting at 256 keeps long options apart from the letters, which are single characters. The
  // index is checked before use, so an answer outside the table gives null.
  if (c >= 256) return static_cast<size_t>(c - 256) < std::size(kOptions) ? &kOptions[c - 256] : nullptr;
  for (const OptionRow& row : kOptions) {
    // For check, -r skips the row of --read-only and finds --repair. For create, which takes
    // neither, the first of the two rows answers, so the user is told that create does not take
    // the option rather than that it is unknown. getopt's ':' and '?' match no row and give null.
    if (row.letter != 0 && c == row.letter && !LetterTakenByOther(row, command)) return &row;
  }
  return nullptr;
}

// Every option is registered, even those `command` does not take, so that the parser can tell "not
// taken here" from "unknown". Only the meaning of a shared letter depends on the command.
GetoptTable BuildGetopt(const std::string& command) {
  GetoptTable t;
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    const OptionRow& row = kOptions[i];
    const int arg = row.value == nullptr ? no_argument : TakesValue(row) ? required_argument : optional_argument;
    const int id = 256 + static_cast<int>(i);
    // Must choose the same row as RowOf does, or getopt would expect a value where the row has
    // none. For check, the first row with 'r' gives way and the second adds "r:"; for create the
    // first adds a plain "r" and the second finds the letter present.
    if (row.letter != 0 && t.letters.find(row.letter) == std::string::npos && !LetterTakenByOther(row, command)) {
      t.letters += row.letter;
      // A colon asks for a required value. A row with both a letter and a bracketed value would
      // get none, so its letter would take no value.
      if (arg == required_argument) t.letters += ':';
    }
    // The null flag pointer makes getopt_long return `id` instead of storing it in a variable.
    if (row.name != nullptr) t.longs.push_back({row.name, arg, nullptr, id});
  }
  // getopt_long finds the end of the array by this entry of zeros.
  t.longs.push_back({nullptr, 0, nullptr, 0});
  return t;
}


// What getopt refused: an unknown option, a value missing or one given to
// an option that takes none.
std::string RefusedOption(int c, char** words, const std::string& command) {
  // getopt has already stepped past the word it refused, so the word is the one before optind.
  const char* word = words[optind - 1];
  if (c == ':') return std::string("option needs a value: ") + word;
  // optopt holds a short option's letter; for a long option it is the
  // option's own value (given a value it takes none) or 0.
  if (optopt > 0 && optopt < 128 && RowOf(optopt, command) == nullptr) {
    return std::string("unknown option: -") + static_cast<char>(optopt);
  }
  // `--yes=1` leaves 256 in optopt, the row index 0 plus 256, and lands here; an unknown long
  // option leaves 0 and falls through to the last message.
  if (optopt > 0) return std::string("option takes no value: ") + word;
  return std::string("unknown option: ") + word;
}

}  // namespace

// Turns "1.5G" into bytes by computing the whole part and the fraction separately in 128-bit
// integers, so no rounding of floating point comes in. Here v is 1, the fraction 5 over a scale of
// 10 and the shift 30: 1073741824 + 536870912 = 1610612736. *bytes is written only on success, and
// zero is a valid size.
bool DiskTool_ParseSize(const char* text, uint64_t* bytes) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  // A fraction: its digits as a number over a power of ten.
  unsigned __int128 fraction = 0, scale = 1;
  if (*end == '.') {
    ++end;
    // At least one digit must follow the point, so "1.G" is refused.
    if (*end < '0' || *end > '9') return false;
    for (; *end >= '0' && *end <= '9'; ++end) {
      // Lets at most 20 digits through, which also keeps the arithmetic within 128 bits: the
      // fraction stays below 10^20, and even shifted by 40 for T it needs fewer than 108 bits.
      if (scale > UINT64_MAX) return false;  // more digits than any count needs
      fraction = fraction * 10 + static_cast<unsigned>(*end - '0');
      scale *= 10;
    }
  }
  unsigned shift = 0;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: return false;
  }
  // Just one suffix letter may follow, so "10KB" is refused. The first test keeps end[1] from
  // being read past the terminator.
  if (*end != '\0' && end[1] != '\0') return false;
  // A scale above 1 means that a point was given; without a suffix even "1.0" is refused.
  if (scale > 1 && shift == 0) return false;  // no fraction of a byte
  // Rounds the fraction up to a whole byte: 0.3K is (3 * 1024 + 9) / 10 = 308, where the exact
  // value is 307.2. Without a fraction that term is (0 + 1 - 1) / 1 = 0.
  const unsigned __int128 total =
      (static_cast<unsigned __int128>(v) << shift) + ((fraction << shift) + scale - 1) / scale;
  // The sum is still exact here, so overflow shows as a plain comparison: 16777216T is 2^64 and is
  // refused.
  if (total > UINT64_MAX) return false;
  *bytes = static_cast<uint64_t>(total);
  return true;
}

// Splits "C,H,S" at its two commas and reads each part with ParseU32, so zero, blanks and empty
// parts are refused. The outputs are filled from left to right, so on failure the first ones may
// already be changed. The product of the three is not checked here.
bool DiskTool_ParseGeometry(const char* text, uint32_t* cylinders, uint32_t* heads, uint32_t* sectors) {
  std::string s(text);
  size_t a = s.find(',');
  size_t b = a == std::string::npos ? a : s.find(',', a + 1);
  // Exactly two commas: "16,63" lacks the second, and "1,2,3,4" has a third.
  if (b == std::string::npos || s.find(',', b + 1) != std::string::npos) return false;
  return ParseU32(s.substr(0, a).c_str(), cylinders) && ParseU32(s.substr(a + 1, b - a - 1).c_str(), heads) &&
         ParseU32(s.substr(b + 1).c_str(), sectors);
}

// Counts the fewest letters to insert, delete or replace to turn `a` into `b`, ignoring case;
// "chek" and "check" give 1. One row of the usual table is enough: after pass i, row[j] is the
// distance between the first i letters of `a` and the first j of `b`.
size_t DiskTool_EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  // Making the first j letters of `b` out of nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous pass's value one column to the left, which row[] itself no longer has
    // once that column is overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is replaced, because it is the diagonal of the next column.
      const size_t above = row[j];
      // The cast is needed because tolower is undefined for negative values, which a plain char
      // above 127 may have.
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The three choices are deleting a letter of `a`, inserting one of `b`, and replacing one,
      // which costs nothing when the letters are the same.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Answers help and version first, then finds the subcommand, lets getopt_long walk the rest while
// each row's setter fills *opts, and finally checks the options together and the arguments. *opts
// is filled along the way, so after a usage error it may hold part of the command line. *error is
// meant to be read only with kUsageError.
DiskToolParse DiskTool_Parse(int argc, char** argv, DiskToolOptions* opts, std::string* error) {
  if (argc < 2) {
    *error = "no subcommand given";
    return DiskToolParse::kUsageError;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") return DiskToolParse::kHelp;
  if (first == "--version") return DiskToolParse::kVersion;
  if (first == "help") {
    const std::string about = argc > 2 ? argv[2] : "";
    // "help", "help --help" and "help -h" leave opts->command unset, and with an empty command
    // DiskTool_PrintHelp shows the general help.
    if (about.empty() || about == "--help" || about == "-h") return DiskToolParse::kHelp;
    if (DiskTool_FindSubcommand(argv[2]) == nullptr) return UnknownSubcommand(argv[2], error);
    if (argc > 3) {
      *error = std::string("help takes one subcommand, not: ") + argv[3];
      return DiskToolParse::kUsageError;
    }
    // Tells the caller whose help to print.
    opts->command = argv[2];
    return DiskToolParse::kHelp;
  }
  const DiskToolSubcommand* sub = DiskTool_FindSubcommand(first);
  if (sub == nullptr) return UnknownSubcommand(first, error);
  opts->command = first;
  const std::string name = first + ": ";
  // getopt over the subcommand's own words.
  std::vector<char*> words(argv + 1, argv + argc);
  // resize's SIZE may start with '-' ("resize d.cow -1G"): its last word,
  // when so, is an argument, as "--" before it would make it.
  static char endOfOptions[] = "--";
  // All of this must hold: there is a word besides the subcommand, the last one is a dash and a
  // digit, and the user gave no "--". Then {resize, d.cow, -1G} becomes {resize, d.cow, --, -1G};
  // otherwise getopt would read -1 as an option.
  if (first == "resize" && words.size() > 1 && words.back()[0] == '-' && words.back()[1] >= '0' &&
      words.back()[1] <= '9' && std::find_if(words.begin(), words.end(), [](const char* w) {
                                  return std::strcmp(w, "--") == 0;
                                }) == words.end()) {
    words.insert(words.end() - 1, endOfOptions);
  }
  // Ends the list with null as argv does. The count passed to getopt_long therefore leaves this
  // entry out.
  words.push_back(nullptr);
  const GetoptTable table = BuildGetopt(first);
  // Zero rather than 1 makes glibc's getopt start afresh, dropping state from an earlier parse.
  // This state is global, so two parses must not run at the same time.
  optind = 0;
  // Stops getopt from printing its own messages; RefusedOption words them instead.
  opterr = 0;
  bool help = false;
  std::vector<const OptionRow*> given;
  for (;;) {
    // words[0], the subcommand, stands where getopt expects the program's name. getopt_long also
    // moves arguments behind the options as it goes, which is what allows options between
    // arguments.
    const int c = getopt_long(static_cast<int>(words.size() - 1), words.data(), table.letters.c_str(),
                              table.longs.data(), nullptr);
    if (c == -1) break;
    const OptionRow* row = RowOf(c, first);
    if (row == nullptr) {
      *error = name + RefusedOption(c, words.data(), first);
      return DiskToolParse::kUsageError;
    }
    // Must come before the setter is called, so that an option of another subcommand changes
    // nothing in *opts.
    if (!TakenBy(*row, first)) {
      *error = name + NotTaken(*row);
      return DiskToolParse::kUsageError;
    }
    // Only --help arrives here without a setter, since --version was refused just above. The loop
    // goes on, so a bad option after --help is still reported.
    if (row->set == nullptr) {
      help = true;
      continue;
    }
    // optarg is null for an option without a value. On failure the setter has left its reason in
    // *error, and the subcommand's name is put before it.
    if (!row->set(opts, optarg, error)) {
      *error = name + *error;
      return DiskToolParse::kUsageError;
    }
    given.push_back(row);
  }
  // Decided before the checks below, so that `rebase --help` is not refused for its missing -b.
  if (help) return DiskToolParse::kHelp;
  // From optind on there are only arguments by now. The bound stops before the null at the end of
  // the list.
  for (size_t i = static_cast<size_t>(optind); i + 1 < words.size(); ++i) opts->args.emplace_back(words[i]);
  // Combinations come first, so conflicting options are reported even when arguments are missing
  // too.
  if (!CheckCombinations(*sub, *opts, given, error) || !CheckArguments(*sub, *opts, error)) {
    return DiskToolParse::kUsageError;
  }
  return DiskToolParse::kRun;
}

namespace {

// Prints one line for each form in the usage text, `first` before the first and `next` before the
// others. The text is not split in memory: the length given to %.*s cuts each line out of it.
void PrintUsageLines(std::FILE* out, const DiskToolSubcommand& s, const char* first, const char* next) {
  const char* p = s.usage;
  for (const char* lead = first; *p != '\0'; lead = next) {
    const char* nl = std::strchr(p, '\n');
    size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : std::strlen(p);
    std::fprintf(out, "%spelnix-disk %.*s\n", lead, static_cast<int>(len), p);
    // Steps over the newline when there was one; after the last line `p` stands on the terminator
    // and the loop ends.
    p += len + (nl != nullptr ? 1 : 0);
  }
}

// Contains a percent sign, so it has to be printed through "%s" and never used as a format itself.
// The limits belong together: 2096639M is 2198485336064 bytes, the last whole M below the
// 2198485450752 bytes named before it.
const char kProgramNote[] =
    "SIZE is a byte count with an optional suffix K, M, G or T (powers of 1024),\n"
    "a fraction allowed with a suffix (1.5G). A root disk holds at most\n"
    "4293916896 sectors (2198485450752 bytes, about 2047.5G): create takes at\n"
    "most 2096639M. Older readers of the format take at most 4193025 sectors\n"
    "(2146828800 bytes): create --compat keeps to that, at most 2047M.\n"
    "Results go to standard output; messages, questions and progress lines to\n"
    "standard error, as \"pelnix-disk: FILE: reason\" (progress lines as \"TEXT (N%)\").\n"
    "Exit status: 0 success, 1 failure or a question answered No, 2 usage error,\n"
    "128+N stopped by signal N (SIGINT, SIGTERM, SIGHUP).\n"
    "'pelnix-disk SUBCOMMAND --help' (or 'pelnix-disk help SUBCOMMAND') shows the\n"
    "usage and options of one subcommand.\n";

}  // namespace

// An empty or unknown command gets the general help, which lists every subcommand and option; a
// known one gets its own usage and only the rows it takes.
void DiskTool_PrintHelp(std::FILE* out, const std::string& command) {
  if (const DiskToolSubcommand* s = DiskTool_FindSubcommand(command)) {
    std::fputs("Usage:\n", out);
    PrintUsageLines(out, *s, "  ", "  ");
    std::fprintf(out, "\n%s\n\nOptions:\n", s->does);
    for (const OptionRow& row : kOptions) {
      if (TakenBy(row, command)) PrintOption(out, row, "");
    }
    return;
  }
  std::fputs("Usage: pelnix-disk SUBCOMMAND [OPTIONS] ARGUMENTS\n\nSubcommands:\n", out);
  for (size_t i = 0; i < DiskToolSubcommandCount; ++i) PrintUsageLines(out, DiskToolSubcommands[i], "  ", "  ");
  std::fputs("\nOptions (the subcommands that take one in parentheses):\n", out);
  for (const OptionRow& row : kOptions) {
    // Rows for every subcommand and the one for none get no list of takers. The second kind,
    // --version, shows up only in this general list, because TakenBy refuses it for each
    // subcommand.
    const bool everywhere = std::strcmp(row.takenBy, "*") == 0 || row.takenBy[0] == '\0';
    PrintOption(out, row, everywhere ? "" : "(" + Takers(row) + ") ");
  }
  std::fprintf(out, "\n%s", kProgramNote);
}

void DiskTool_PrintShortUsage(std::FILE* out, const std::string& command) {
  if (const DiskToolSubcommand* s = DiskTool_FindSubcommand(command)) {
    // The second lead is seven blanks, as wide as "Usage: ", so further forms line up under the
    // first.
    PrintUsageLines(out, *s, "Usage: ", "       ");
    std::fprintf(out, "Try 'pelnix-disk %s --help' for more information.\n", s->name);
    return;
  }
  std::fputs("Usage: pelnix-disk SUBCOMMAND [OPTIONS] ARGUMENTS\n"
             "Try 'pelnix-disk --help' for more information.\n",
             out);
}
