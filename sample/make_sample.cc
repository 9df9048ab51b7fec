// Writes the bundled sample disks into OUTDIR:
//
//   sample.cow        a 64 MiB COW root disk, 130 cylinders x 16 heads x 63
//                     sectors, with a real PC partition table: a primary Linux
//                     partition, and an extended partition holding a Linux
//                     and a Linux swap logical partition;
//   sample-child.cow  a child of it that stores only the first grain (the
//                     master boot record, with its own disk signature), so
//                     reading its table takes the extended boot records from
//                     the parent.
//
// The child names its parent by PARENT_NAME when given, else by the
// absolute path of OUTDIR/sample.cow, so it opens from any directory.
//
//   pelnix-make-sample OUTDIR [PARENT_NAME]
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/cow_builder.h"
#include "tests/support/mbr.h"

namespace {

constexpr uint32_t kCylinders = 130, kHeads = 16, kSectors = 63;
constexpr uint32_t kCylinder = kHeads * kSectors;  // 1008 sectors

using testsupport::DescriptionSector;

// A record whose cylinder-head-sector fields follow the disk's geometry.
testsupport::MbrRecord Record(uint8_t boot, uint8_t type, uint32_t start, uint32_t size, uint32_t absoluteStart) {
  return {type, start, size, boot, absoluteStart, kHeads, kSectors};
}

std::string MasterBootRecord(uint32_t diskSignature) {
  std::string mbr = DescriptionSector({
      Record(0x80, 0x83, kSectors, 40 * kCylinder - kSectors, kSectors),   // 1: Linux, cylinders 0-39
      Record(0x00, 0x05, 40 * kCylinder, 90 * kCylinder, 40 * kCylinder),  // 2: extended, cylinders 40-129
  });
  testsupport::PutDiskSignature(mbr, diskSignature);
  return mbr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTDIR [PARENT_NAME]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string parentPath = dir + "/sample.cow";
  const uint32_t extended = 40 * kCylinder;
  const uint32_t secondEbr = 50 * kCylinder;  // from the extended partition's start
  try {
    testsupport::CowBuilder root = testsupport::CowBuilder::Root(kCylinders, kHeads, kSectors);
    root.SetGeneration(0x5a3c9e01);
    root.Store(0, MasterBootRecord(0x1e5a3c01));
    // Logical 5: Linux, cylinders 40-89; it links to the record at cylinder 90.
    root.Store(extended, DescriptionSector({
                             Record(0x00, 0x83, kSectors, 50 * kCylinder - kSectors, extended + kSectors),
                             Record(0x00, 0x05, secondEbr, 40 * kCylinder, extended + secondEbr),
                         }));
    // Logical 6: Linux swap, cylinders 90-129.
    root.Store(extended + secondEbr, DescriptionSector({Record(0x00, 0x82, kSectors, 40 * kCylinder - kSectors,
                                                                extended + secondEbr + kSectors)}));
    root.WriteTo(parentPath);

    std::string parentName;
    if (argc == 3) {
      parentName = argv[2];
    } else {
      char resolved[PATH_MAX];
      if (realpath(parentPath.c_str(), resolved) == nullptr)
        throw std::runtime_error("cannot resolve " + parentPath);
      parentName = resolved;
    }
    testsupport::CowBuilder child =
        testsupport::CowBuilder::Child(parentName, root.capacity(), root.generation());
    child.SetGeneration(0x5a3c9e02);
    child.Store(0, MasterBootRecord(0x1e5a3c02));
    child.WriteTo(dir + "/sample-child.cow");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
