// Writes the seed corpus of fuzz_cowdisk into the directory given as its
// argument: small valid COW files with grain sizes 1, 4 and 32, root disks
// and children with their parents (see fuzz_cowdisk.cc for the input form).
// The seeds are kept in fuzz/corpus/cowdisk; run this to make them again.
#include <cstdio>
#include <string>

#include "tests/support/cow_builder.h"

using testsupport::CowBuilder;
using testsupport::PatternSectors;

namespace {

void Write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
}

const std::string kMarker = "\n--parent--\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  // 4 x 4 x 4 = 64 sectors, one sector per grain.
  CowBuilder tiny = CowBuilder::Root(4, 4, 4, 1).SetGeneration(5);
  tiny.Store(0, PatternSectors(1, 0, 3)).Store(40, PatternSectors(1, 40, 2));
  Write(dir + "/root-g1", tiny.Build().bytes);

  // 4096 sectors at G = 4: two root entries, one of them with a table.
  CowBuilder two = CowBuilder::Root(64, 8, 8, 4);
  two.Store(2048 + 8, PatternSectors(2, 2048 + 8, 5)).Store(4095, PatternSectors(2, 4095, 1));
  Write(dir + "/root-g4", two.Build().bytes);

  CowBuilder g32 = CowBuilder::Root(4, 16, 32).Store(32, PatternSectors(3, 32, 1));
  Write(dir + "/root-g32", g32.Build().bytes);

  CowBuilder child = CowBuilder::Child("p.cow", 64, 5, 1).Store(1, PatternSectors(4, 1, 2));
  Write(dir + "/child-g1", child.Build().bytes + kMarker + tiny.Build().bytes);

  CowBuilder self = CowBuilder::Child("c.cow", 64, 5, 1);
  Write(dir + "/child-self", self.Build().bytes);
  return 0;
}
