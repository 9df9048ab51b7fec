// Time of one lock operation on lock files beside a file.
//
// In a fresh directory under TMPDIR (which must lie on a file system
// admitted for lock files, such as ext4), each round takes and gives back a
// reader lock N times and a writer lock N times through the host library,
// the way every disk open and close does, and the best round of each is
// shown in microseconds per lock and unlock, as the machine may be busy.
//
//   lock_bench [--ops N] [--rounds N]   (N operations per round; 200, 5 rounds)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/hostposix.h"
#include "msg/msg.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), Msg_PendingText());
  std::exit(1);
}

// Microseconds per lock and unlock pair over `ops` pairs.
double Pairs(const std::string& file, int forRead, int ops) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) {
    if (HostPosix_Lock(file.c_str(), forRead, nullptr, 0) != 1) Die("lock of " + file);
    if (HostPosix_Unlock(file.c_str(), forRead, nullptr, 0) != 1) Die("unlock of " + file);
  }
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / ops;
}

}  // namespace

int main(int argc, char** argv) {
  int ops = 200, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ops") == 0) ops = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/lock_bench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) Die("cannot make a directory under TMPDIR");
  const std::string file = dir + "/disk";
  if (FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
  double reader = 1e30, writer = 1e30;
  for (int r = 0; r < rounds; ++r) {
    reader = std::min(reader, Pairs(file, 1, ops));
    writer = std::min(writer, Pairs(file, 0, ops));
  }
  std::filesystem::remove_all(dir);
  std::printf("reader lock+unlock: %.0f us\nwriter lock+unlock: %.0f us\n", reader, writer);
  return 0;
}
