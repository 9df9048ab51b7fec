// Disk files for the export benchmark in the VM (bench/vm_nbd_bench.sh).
//
//   vm_bench_disks DIR MIB
//
// writes into DIR, for a partition of MIB MiB at sector 2048:
//   bench.cow       a COW root disk with the partition stored whole
//   bench.raw       the partition's bytes as a raw image (loop, qemu-nbd)
//   chain-base.cow  a root disk like bench.cow, the bottom of a 3-file chain
//   chain-mid.cow   its child, storing two thirds of the partition anew
//   chain-top.cow   the top, a child of chain-mid storing half of those again
//   view-mid.raw    the partition as chain-mid shows it, and
//   view-top.raw    as chain-top shows it: qemu-img turns these into the
//                   qcow2 chain of the same layout
//
// The chain's layers are chosen per 64 KiB chunk of the partition (4 grains,
// one default qcow2 cluster), so both chains store the same bytes in the
// same layers. Every layer writes its own pattern, so a read served from the
// wrong layer shows in the benchmark's checksums.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/cow_builder.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kGrain = 32;
constexpr uint32_t kHeads = 16, kSectorsPerTrack = 63;
constexpr uint32_t kPartStart = 2048;
constexpr uint32_t kChunk = 128;  // sectors: 64 KiB
constexpr uint32_t kGrainsPerChunk = kChunk / kGrain;

// The topmost layer holding chunk c: 0 base, 1 mid, 2 top (a third each).
int LayerOf(uint32_t chunk) { return static_cast<int>((uint64_t{chunk} * 2654435761u >> 13) % 3); }

// Partition bytes of layer `layer`'s pattern, `count` sectors from partition
// sector `first`.
void LayerBytes(int layer, uint32_t first, uint32_t count, uint8_t* out) {
  testsupport::FillPattern(static_cast<uint8_t>(layer + 1), first, count, out);
}

// The partition as the layer `view` shows it: each chunk from the topmost
// layer at or below `view` that holds it.
void WriteView(const std::string& path, int view, uint32_t partSectors) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  bool ok = out != nullptr;
  std::vector<uint8_t> chunk(kChunk * kSector);
  for (uint32_t s = 0; ok && s < partSectors; s += kChunk) {
    LayerBytes(std::min(LayerOf(s / kChunk), view), s, kChunk, chunk.data());
    ok = std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
  }
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> Mbr(uint32_t partSectors) {
  std::vector<uint8_t> mbr(kSector, 0);
  uint8_t* e = mbr.data() + 446;
  e[4] = 0x83;
  std::memcpy(e + 8, &kPartStart, 4);  // little-endian host, as the table
  std::memcpy(e + 12, &partSectors, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return mbr;
}

// A root disk holding the MBR and the whole partition in layer 0's pattern.
testsupport::CowBuilder Root(uint32_t partSectors, uint32_t generation) {
  const uint32_t cylinders = (kPartStart + partSectors + kHeads * kSectorsPerTrack - 1) / (kHeads * kSectorsPerTrack);
  testsupport::CowBuilder root = testsupport::CowBuilder::Root(cylinders, kHeads, kSectorsPerTrack);
  const std::vector<uint8_t> mbr = Mbr(partSectors);
  root.SetGeneration(generation).Store(0, std::string(mbr.begin(), mbr.end()));
  root.StoreFilled(kPartStart, partSectors / kGrain, [](uint32_t first, uint8_t* grain) {
    LayerBytes(0, first - kPartStart, kGrain, grain);
  });
  return root;
}

// A child of `parentName` storing, in layer `layer`'s pattern, every chunk
// whose topmost layer is `layer` or above.
testsupport::CowBuilder Layer(const std::string& parentName, const testsupport::CowBuilder& parent, int layer,
                              uint32_t partSectors, uint32_t generation) {
  testsupport::CowBuilder child =
      testsupport::CowBuilder::Child(parentName, parent.capacity(), parent.generation());
  child.SetGeneration(generation);
  for (uint32_t s = 0; s < partSectors; s += kChunk) {
    if (LayerOf(s / kChunk) < layer) continue;
    child.StoreFilled(kPartStart + s, kGrainsPerChunk, [layer](uint32_t first, uint8_t* grain) {
      LayerBytes(layer, first - kPartStart, kGrain, grain);
    });
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vm_bench_disks DIR MIB\n");
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned long mib = std::strtoul(argv[2], nullptr, 10);
  if (mib < 1 || mib > 4096) {
    std::fprintf(stderr, "vm_bench_disks: MIB must be 1 to 4096\n");
    return 2;
  }
  const uint32_t partSectors = static_cast<uint32_t>(mib * 2048);
  try {
    Root(partSectors, 0x5eed0001).WriteTo(dir + "/bench.cow");
    testsupport::CowBuilder base = Root(partSectors, 0x5eed0002);
    base.WriteTo(dir + "/chain-base.cow");
    testsupport::CowBuilder mid = Layer("chain-base.cow", base, 1, partSectors, 0x5eed0003);
    mid.WriteTo(dir + "/chain-mid.cow");
    Layer("chain-mid.cow", mid, 2, partSectors, 0x5eed0004).WriteTo(dir + "/chain-top.cow");
    WriteView(dir + "/bench.raw", 0, partSectors);
    WriteView(dir + "/view-mid.raw", 1, partSectors);
    WriteView(dir + "/view-top.raw", 2, partSectors);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vm_bench_disks: %s\n", e.what());
    return 1;
  }
  return 0;
}
