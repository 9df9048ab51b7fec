// The command line of pelnix-disk: one subcommand, its options (which
// follow it) and its arguments; SIZE and geometry arguments; usage texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disktool/frontend.h"

// Options a subcommand accepts.
enum DiskToolOption : unsigned {
  DISKTOOL_OPT_RESERVE = 1u << 0,
  DISKTOOL_OPT_GEOMETRY = 1u << 1,
  DISKTOOL_OPT_JSON = 1u << 2,
  DISKTOOL_OPT_SERVE = 1u << 3,     // --socket, --bind, --port ... (serve's own)
  DISKTOOL_OPT_FORMATS = 1u << 4,   // -f FORMAT, -O FORMAT
  DISKTOOL_OPT_PROGRESS = 1u << 5,  // -p
  DISKTOOL_OPT_BACKING = 1u << 6,   // -b NEWPARENT, -u
  DISKTOOL_OPT_ATTACH = 1u << 7,    // -r, --snapshot, --fork (attach and serve), --ublk, --queues
  DISKTOOL_OPT_COMPAT = 1u << 8,    // --compat
};

// How `serve` listens, who may connect and what it answers.
struct DiskToolServeOptions {
  bool readOnly = false;   // -r
  bool snapshot = false;   // --snapshot
  std::string socketPath;  // --socket; empty: TCP
  std::string bind = "127.0.0.1";
  std::string port = "10809";
  unsigned shared = 1;
  bool persistent = false;
  bool fork = false;
  std::string pidFile;
  std::string tlsCreds;  // --tls-creds DIR
  std::string tlsPsk;    // --tls-psk FILE
};

struct DiskToolOptions {
  std::string command;
  std::vector<std::string> args;
  bool yes = false;
  DiskToolProgress progress = DiskToolProgress::kAuto;  // -p, -q: the last given
  bool json = false;
  bool haveReserve = false;
  uint64_t reserveBytes = 0;
  bool haveGeometry = false;
  uint32_t cylinders = 0, heads = 0, sectors = 0;
  DiskToolServeOptions serve;
  std::string inFormat;   // -f: "raw", "cow", or "" to tell from the file
  std::string outFormat;  // -O: "raw", "cow", or "" for the other one
  std::string backing;    // -b
  bool unsafe = false;    // -u
  bool readOnly = false;  // -r
  bool snapshot = false;  // --snapshot
  bool fork = false;      // --fork
  bool ublk = false;      // --ublk
  uint32_t queues = 0;    // --queues: 0 when not given
  bool compat = false;    // --compat: a disk older readers take
};

enum class DiskToolParse { kRun, kHelp, kVersion, kUsageError };

// Parses the whole command line. kHelp and kVersion leave opts->command as
// the subcommand asked about (empty for the program as a whole); a usage
// error leaves its reason in *error.
DiskToolParse DiskTool_Parse(int argc, char** argv, DiskToolOptions* opts, std::string* error);

// A byte count with an optional suffix K, M, G or T (powers of 1024); with
// a suffix it may have a fraction (1.5G), rounded up to a whole byte.
// False when the text is not one, or the count does not fit 64 bits.
bool DiskTool_ParseSize(const char* text, uint64_t* bytes);

// "C,H,S": three decimal numbers from 1 to 2^32 - 1.
bool DiskTool_ParseGeometry(const char* text, uint32_t* cylinders, uint32_t* heads, uint32_t* sectors);

// The full help of the program (empty command) or of one subcommand.
void DiskTool_PrintHelp(std::FILE* out, const std::string& command);

// The short usage shown after a usage error.
void DiskTool_PrintShortUsage(std::FILE* out);
