// The command line of pelnix-disk: one subcommand, its options (which
// follow it) and its arguments; SIZE and geometry arguments; usage texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disktool/frontend.h"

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
  bool foreground = false;  // fuse --foreground
  std::string pidFile;
  std::string tlsCreds;  // --tls-creds DIR
  std::string tlsPsk;    // --tls-psk FILE
  std::string exportName;  // -x: the whole disk's export name
  std::string description;  // -D
  bool haveDescription = false;
  std::string run;  // --run CMD
  bool exitWithParent = false;
  bool verbose = false;  // -v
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
  bool forceShare = false;  // -U
  bool compat = false;      // --compat: a disk older readers take
  bool noCreate = false;       // convert -n: into an existing NEWFILE
  bool haveSparseSize = false;  // convert -S given
  uint64_t sparseSize = 0;      // convert -S SIZE
  bool targetIsZero = false;    // convert --target-is-zero
  bool strict = false;      // -s of compare
  bool shrink = false;      // --shrink of resize
  std::string repair;       // -r of check: "leaks", "all" or "" for none
};

enum class DiskToolParse { kRun, kHelp, kVersion, kUsageError };

// Parses the whole command line. kHelp and kVersion leave opts->command as
// the subcommand asked about (empty for the program as a whole; "help
// SUBCOMMAND" asks about SUBCOMMAND); a usage error leaves its reason in
// *error and opts->command as the subcommand it concerns, if any.
DiskToolParse DiskTool_Parse(int argc, char** argv, DiskToolOptions* opts, std::string* error);

// A byte count with an optional suffix K, M, G or T (powers of 1024); with
// a suffix it may have a fraction (1.5G), rounded up to a whole byte.
// False when the text is not one, or the count does not fit 64 bits.
bool DiskTool_ParseSize(const char* text, uint64_t* bytes);

// "C,H,S": three decimal numbers from 1 to 2^32 - 1.
bool DiskTool_ParseGeometry(const char* text, uint32_t* cylinders, uint32_t* heads, uint32_t* sectors);

// How far apart two words are, case ignored: the fewest letters to insert,
// delete or replace to make one the other.
size_t DiskTool_EditDistance(const std::string& a, const std::string& b);

// Whether `command` takes the option of the long name `name` ("force-share").
bool DiskTool_TakesOption(const std::string& command, const char* name);

// The full help of the program (empty command) or of one subcommand: its
// usage lines, what it does and the options it takes.
void DiskTool_PrintHelp(std::FILE* out, const std::string& command);

// The short usage shown after a usage error: the usage lines of `command`
// (of the program when it names no subcommand) and where to find more.
void DiskTool_PrintShortUsage(std::FILE* out, const std::string& command);
