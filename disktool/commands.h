// The subcommands of pelnix-disk. Each answers the exit status: 0 done,
// 1 failed or declined (the library's reasons are shown on standard error).
#pragma once

#include "disktool/cli.h"

#include <cstddef>
#include <string>

// One subcommand: its name, its usage lines (one per form) and what it
// does, for the parser and the help, and what runs it. The words of a
// usage line outside brackets that are no option nor an option's value are
// its arguments: the parser counts them and names the missing ones. The
// options each subcommand takes are listed with the options (cli.cc).
struct DiskToolSubcommand {
  const char* name;
  const char* usage;
  const char* does;
  int (*run)(const DiskToolOptions& opts);
  // The argument naming the file the command creates or works on: the FILE
  // of its messages ("pelnix-disk: FILE: reason").
  size_t subject = 0;
};

// Every subcommand, in the order the help lists them.
extern const DiskToolSubcommand DiskToolSubcommands[];
extern const size_t DiskToolSubcommandCount;

// The subcommand named `name`, or null.
const DiskToolSubcommand* DiskTool_FindSubcommand(const std::string& name);

// Runs opts.command, its messages about its subject; 2 when there is no
// such subcommand.
int DiskTool_Run(const DiskToolOptions& opts);
