// Parsing the command line of pelnix-disk. Options follow the subcommand
// and may stand between its arguments; "--" ends them.
#include "disktool/cli.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "disktool/commands.h"

namespace {

void PrintUsageLines(std::FILE* out, const DiskToolSubcommand& s) {
  const char* p = s.usage;
  while (*p != '\0') {
    const char* nl = std::strchr(p, '\n');
    size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : std::strlen(p);
    std::fprintf(out, "  pelnix-disk %.*s\n", static_cast<int>(len), p);
    p += len + (nl != nullptr ? 1 : 0);
  }
}

const char kCommonOptions[] =
    "Options:\n"
    "  -y, --yes           answer Yes to the questions (overwrite, shrink); without\n"
    "                      it, and with standard input not a terminal, a question\n"
    "                      takes the answer that changes nothing\n"
    "  -q, --quiet         show no progress lines\n"
    "  -p, --progress      show progress lines even when standard error is not a\n"
    "                      terminal (one line each)\n"
    "  -h, --help          show this help\n";

const char kSizeNote[] =
    "SIZE is a byte count with an optional suffix K, M, G or T (powers of 1024),\n"
    "a fraction allowed with a suffix (1.5G). A root disk holds at most\n"
    "4293916896 sectors (2198485450752 bytes, about 2047.5G): create takes at\n"
    "most 2096639M. Older readers of the format take at most 4193025 sectors\n"
    "(2146828800 bytes): create --compat keeps to that, at most 2047M.\n"
    "Results go to standard output; messages, questions and progress lines to\n"
    "standard error, as \"pelnix-disk: FILE: reason\".\n"
    "Exit status: 0 success, 1 failure or a question answered No, 2 usage error,\n"
    "128+N stopped by signal N (SIGINT, SIGTERM, SIGHUP).\n";

enum LongOnly {
  kOptReserve = 256,
  kOptGeometry,
  kOptJson,
  kOptVersion,
  kOptSnapshot,
  kOptSocket,
  kOptBind,
  kOptPort,
  kOptShared,
  kOptPersistent,
  kOptFork,
  kOptPidFile,
  kOptTlsCreds,
  kOptTlsPsk,
  kOptUblk,
  kOptQueues,
  kOptCompat,
};

// The most clients `serve --shared` lets in at once: each has a thread and
// buffers of its own.
constexpr unsigned kMaxShared = 1024;

const option kLongOptions[] = {
    {"yes", no_argument, nullptr, 'y'},
    {"quiet", no_argument, nullptr, 'q'},
    {"progress", no_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"reserve", required_argument, nullptr, kOptReserve},
    {"geometry", required_argument, nullptr, kOptGeometry},
    {"json", optional_argument, nullptr, kOptJson},
    {"version", no_argument, nullptr, kOptVersion},
    {"read-only", no_argument, nullptr, 'r'},
    {"snapshot", no_argument, nullptr, kOptSnapshot},
    {"socket", required_argument, nullptr, kOptSocket},
    {"bind", required_argument, nullptr, kOptBind},
    {"port", required_argument, nullptr, kOptPort},
    {"shared", required_argument, nullptr, kOptShared},
    {"persistent", no_argument, nullptr, kOptPersistent},
    {"fork", no_argument, nullptr, kOptFork},
    {"pid-file", required_argument, nullptr, kOptPidFile},
    {"tls-creds", required_argument, nullptr, kOptTlsCreds},
    {"tls-psk", required_argument, nullptr, kOptTlsPsk},
    {"ublk", no_argument, nullptr, kOptUblk},
    {"queues", required_argument, nullptr, kOptQueues},
    {"compat", no_argument, nullptr, kOptCompat},
    {nullptr, 0, nullptr, 0},
};

// The most queues --queues asks of the ublk driver.
constexpr uint32_t kMaxQueues = 64;

bool ParseU32(const char* text, uint32_t* value) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0 || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// A decimal number from `min` to `max`.
bool ParseBounded(const char* text, unsigned long min, unsigned long max, unsigned long* value) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

// The value of --json=VALUE; none means yes.
bool ParseYesNo(const char* value, bool* on) {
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
  return false;
}

bool UsageError(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Checks the options given against what the subcommand accepts, and the
// number of its arguments.
bool CheckSubcommand(const DiskToolSubcommand& s, unsigned given, const std::string& serveOption,
                     DiskToolOptions* opts, std::string* error) {
  const unsigned refused = given & ~s.options;
  if (refused & DISKTOOL_OPT_SERVE) return UsageError(error, std::string(s.name) + " takes no " + serveOption);
  if (refused & DISKTOOL_OPT_RESERVE) return UsageError(error, std::string(s.name) + " takes no --reserve");
  if (refused & DISKTOOL_OPT_GEOMETRY) return UsageError(error, std::string(s.name) + " takes no --geometry");
  if (refused & DISKTOOL_OPT_COMPAT) return UsageError(error, std::string(s.name) + " takes no --compat");
  if (refused & DISKTOOL_OPT_JSON) return UsageError(error, std::string(s.name) + " takes no --json");
  if (refused & DISKTOOL_OPT_FORMATS) return UsageError(error, std::string(s.name) + " takes no -f or -O");
  if (refused & DISKTOOL_OPT_PROGRESS) return UsageError(error, std::string(s.name) + " takes no -p");
  if (refused & DISKTOOL_OPT_BACKING) return UsageError(error, std::string(s.name) + " takes no -b or -u");
  if (refused & DISKTOOL_OPT_ATTACH) {
    return UsageError(error, std::string(s.name) + " takes no -r, --snapshot, --fork, --ublk or --queues");
  }
  if (opts->readOnly && opts->snapshot) return UsageError(error, "-r and --snapshot exclude each other");
  if ((opts->ublk || opts->queues != 0) && std::string(s.name) != "attach") {
    return UsageError(error, std::string(s.name) + " takes no --ublk or --queues");
  }
  if (opts->queues != 0 && !opts->ublk) return UsageError(error, "--queues needs --ublk");
  if ((s.options & DISKTOOL_OPT_BACKING) && opts->backing.empty()) {
    return UsageError(error, std::string(s.name) + " needs -b NEWPARENT");
  }
  size_t want = s.maxArgs;
  if (opts->command == "create") want = opts->haveGeometry ? 1 : 2;
  // A ublk device is numbered by the kernel when it is added.
  if (opts->command == "attach" && opts->ublk) want = 1;
  if (opts->args.size() < want) return UsageError(error, std::string(s.name) + ": missing argument");
  if (opts->args.size() > want) return UsageError(error, std::string(s.name) + ": too many arguments");
  return true;
}

// Serve's options that exclude each other.
enum ServeBit : unsigned { kServeSocket = 1, kServeTcp = 2, kServeTlsCreds = 4, kServeTlsPsk = 8 };

bool CheckServe(unsigned given, std::string* error) {
  if ((given & kServeSocket) && (given & kServeTcp)) {
    return UsageError(error, "serve listens on --socket or on --bind and --port, not both");
  }
  if ((given & kServeTlsCreds) && (given & kServeTlsPsk)) {
    return UsageError(error, "serve takes --tls-creds or --tls-psk, not both");
  }
  return true;
}

}  // namespace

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
    if (*end < '0' || *end > '9') return false;
    for (; *end >= '0' && *end <= '9'; ++end) {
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
  if (*end != '\0' && end[1] != '\0') return false;
  if (scale > 1 && shift == 0) return false;  // no fraction of a byte
  const unsigned __int128 total =
      (static_cast<unsigned __int128>(v) << shift) + ((fraction << shift) + scale - 1) / scale;
  if (total > UINT64_MAX) return false;
  *bytes = static_cast<uint64_t>(total);
  return true;
}

bool DiskTool_ParseGeometry(const char* text, uint32_t* cylinders, uint32_t* heads, uint32_t* sectors) {
  std::string s(text);
  size_t a = s.find(',');
  size_t b = a == std::string::npos ? a : s.find(',', a + 1);
  if (b == std::string::npos || s.find(',', b + 1) != std::string::npos) return false;
  return ParseU32(s.substr(0, a).c_str(), cylinders) && ParseU32(s.substr(a + 1, b - a - 1).c_str(), heads) &&
         ParseU32(s.substr(b + 1).c_str(), sectors);
}

DiskToolParse DiskTool_Parse(int argc, char** argv, DiskToolOptions* opts, std::string* error) {
  if (argc < 2) {
    *error = "no subcommand given";
    return DiskToolParse::kUsageError;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") return DiskToolParse::kHelp;
  if (first == "--version") return DiskToolParse::kVersion;
  const DiskToolSubcommand* sub = DiskTool_FindSubcommand(first);
  if (sub == nullptr) {
    *error = first[0] == '-' ? "an option must follow a subcommand: " + first : "unknown subcommand: " + first;
    return DiskToolParse::kUsageError;
  }
  opts->command = first;
  // getopt over the subcommand's own words; ':' first: missing arguments
  // are told apart from unknown options.
  std::vector<char*> words(argv + 1, argv + argc);
  words.push_back(nullptr);
  optind = 0;
  opterr = 0;
  unsigned given = 0;
  bool help = false;
  std::string serveOption;  // the first of serve's own options given
  unsigned serveGiven = 0;  // ServeBit of each
  auto serveOpt = [&](const char* name, unsigned bit) {
    given |= DISKTOOL_OPT_SERVE;
    if (serveOption.empty()) serveOption = name;
    serveGiven |= bit;
  };
  DiskToolServeOptions& srv = opts->serve;
  unsigned long number = 0;
  for (;;) {
    int c = getopt_long(static_cast<int>(words.size() - 1), words.data(), ":yqhrf:O:pb:u", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'y': opts->yes = true; break;
      case 'q': opts->progress = DiskToolProgress::kNever; break;
      case 'p': opts->progress = DiskToolProgress::kAlways; break;
      case 'h': help = true; break;
      case kOptJson:
        if (!ParseYesNo(optarg, &opts->json)) {
          *error = std::string("--json takes yes or no, not: ") + optarg;
          return DiskToolParse::kUsageError;
        }
        given |= DISKTOOL_OPT_JSON;
        break;
      case kOptReserve:
        given |= DISKTOOL_OPT_RESERVE;
        opts->haveReserve = true;
        if (!DiskTool_ParseSize(optarg, &opts->reserveBytes)) {
          *error = std::string("not a SIZE: ") + optarg;
          return DiskToolParse::kUsageError;
        }
        break;
      case kOptGeometry:
        given |= DISKTOOL_OPT_GEOMETRY;
        opts->haveGeometry = true;
        if (!DiskTool_ParseGeometry(optarg, &opts->cylinders, &opts->heads, &opts->sectors)) {
          *error = std::string("not a geometry C,H,S of numbers from 1 to 4294967295: ") + optarg;
          return DiskToolParse::kUsageError;
        }
        break;
      case 'f':
      case 'O': {
        given |= DISKTOOL_OPT_FORMATS;
        const std::string format = optarg;
        if (format != "raw" && format != "cow") {
          *error = std::string("not a format (raw or cow): ") + optarg;
          return DiskToolParse::kUsageError;
        }
        (c == 'f' ? opts->inFormat : opts->outFormat) = format;
        break;
      }
      case 'b':
        given |= DISKTOOL_OPT_BACKING;
        opts->backing = optarg;
        break;
      case 'u':
        given |= DISKTOOL_OPT_BACKING;
        opts->unsafe = true;
        break;
      case 'r':
        given |= DISKTOOL_OPT_ATTACH;
        opts->readOnly = srv.readOnly = true;
        break;
      case kOptSnapshot:
        given |= DISKTOOL_OPT_ATTACH;
        opts->snapshot = srv.snapshot = true;
        break;
      case kOptFork:
        given |= DISKTOOL_OPT_ATTACH;
        opts->fork = srv.fork = true;
        break;
      case kOptUblk:
        given |= DISKTOOL_OPT_ATTACH;
        opts->ublk = true;
        break;
      case kOptQueues:
        given |= DISKTOOL_OPT_ATTACH;
        if (!ParseU32(optarg, &opts->queues) || opts->queues > kMaxQueues) {
          *error = std::string("not a number of queues from 1 to ") + std::to_string(kMaxQueues) + ": " + optarg;
          return DiskToolParse::kUsageError;
        }
        break;
      case kOptCompat:
        given |= DISKTOOL_OPT_COMPAT;
        opts->compat = true;
        break;
      case kOptVersion:
        return DiskToolParse::kVersion;
      case kOptSocket:
        serveOpt("--socket", kServeSocket);
        srv.socketPath = optarg;
        if (srv.socketPath.empty()) {
          *error = "--socket needs a PATH";
          return DiskToolParse::kUsageError;
        }
        break;
      case kOptBind:
        serveOpt("--bind", kServeTcp);
        srv.bind = optarg;
        break;
      case kOptPort:
        serveOpt("--port", kServeTcp);
        if (!ParseBounded(optarg, 1, 65535, &number)) {
          *error = std::string("not a port from 1 to 65535: ") + optarg;
          return DiskToolParse::kUsageError;
        }
        srv.port = optarg;
        break;
      case kOptShared:
        serveOpt("--shared", 0);
        if (!ParseBounded(optarg, 1, kMaxShared, &number)) {
          *error = std::string("not a number of clients from 1 to ") + std::to_string(kMaxShared) + ": " + optarg;
          return DiskToolParse::kUsageError;
        }
        srv.shared = static_cast<unsigned>(number);
        break;
      case kOptPersistent:
        serveOpt("--persistent", 0);
        srv.persistent = true;
        break;
      case kOptPidFile:
        serveOpt("--pid-file", 0);
        srv.pidFile = optarg;
        break;
      case kOptTlsCreds:
        serveOpt("--tls-creds", kServeTlsCreds);
        srv.tlsCreds = optarg;
        break;
      case kOptTlsPsk:
        serveOpt("--tls-psk", kServeTlsPsk);
        srv.tlsPsk = optarg;
        break;
      case ':':
        *error = std::string("option needs an argument: ") + words[optind - 1];
        return DiskToolParse::kUsageError;
      default:
        // optopt holds a short option's letter; for a long option it is
        // the option's own value (given a value it takes none) or 0.
        if (optopt > 0 && optopt < 128 && std::strchr("yqphr", optopt) == nullptr) {
          *error = std::string("unknown option: -") + static_cast<char>(optopt);
        } else if (optopt >= 256 || (optopt > 0 && optopt < 128)) {
          *error = std::string("option takes no value: ") + words[optind - 1];
        } else {
          *error = std::string("unknown option: ") + words[optind - 1];
        }
        return DiskToolParse::kUsageError;
    }
  }
  if (help) return DiskToolParse::kHelp;
  for (size_t i = static_cast<size_t>(optind); i + 1 < words.size(); ++i) opts->args.emplace_back(words[i]);
  if (!CheckSubcommand(*sub, given, serveOption, opts, error)) return DiskToolParse::kUsageError;
  if (given & DISKTOOL_OPT_SERVE && !CheckServe(serveGiven, error)) return DiskToolParse::kUsageError;
  return DiskToolParse::kRun;
}

void DiskTool_PrintHelp(std::FILE* out, const std::string& command) {
  if (const DiskToolSubcommand* s = DiskTool_FindSubcommand(command)) {
    std::fputs("Usage:\n", out);
    PrintUsageLines(out, *s);
    std::fprintf(out, "\n%s\n\n%s\n%s", s->does, kCommonOptions, kSizeNote);
    return;
  }
  std::fputs("Usage: pelnix-disk SUBCOMMAND [OPTIONS] ARGUMENTS\n\nSubcommands:\n", out);
  for (size_t i = 0; i < DiskToolSubcommandCount; ++i) PrintUsageLines(out, DiskToolSubcommands[i]);
  std::fputs("\n", out);
  std::fputs(kCommonOptions, out);
  std::fputs("      --json[=yes|no] (info, map, check, partitions) print JSON\n"
             "      --reserve SIZE  (create, child) preallocate SIZE bytes, in whole sector pairs\n"
             "      --geometry C,H,S  (create) exactly C cylinders, H heads, S sectors per track\n"
             "      --compat        (create) at most 4193025 sectors, for older readers\n"
             "      --version       show the version\n"
             "  -r, --read-only     (serve) refuse writes\n"
             "      --snapshot      (serve) send writes into a temporary child, removed at the end\n"
             "      --socket PATH   (serve) listen on a UNIX socket instead of TCP\n"
             "      --bind ADDR     (serve) the TCP address (default 127.0.0.1; IPv6 too)\n"
             "      --port N        (serve) the TCP port (default 10809)\n"
             "      --shared N      (serve) at most N clients at once (default 1)\n"
             "      --persistent    (serve) go on after the last client left\n"
             "      --fork          (serve) return once the server listens\n"
             "      --pid-file FILE (serve) write the server's process id to FILE\n"
             "      --tls-creds DIR (serve) TLS with X.509 certificates from DIR\n"
             "      --tls-psk FILE  (serve) TLS with pre-shared keys from FILE\n\n",
             out);
  std::fputs(kSizeNote, out);
}

void DiskTool_PrintShortUsage(std::FILE* out) {
  std::fputs("Usage: pelnix-disk SUBCOMMAND [OPTIONS] ARGUMENTS\n"
             "Try 'pelnix-disk --help' for more information.\n",
             out);
}
