// Whole-disk operations against qemu-img on the same data.
//
// The data: a 1 GiB root disk that stores every 64 KiB block, a quarter of
// them (block b with b % 4 == 2) all zeros, the others filled with one byte
// per block; and a child of it that stores a quarter of the disk, spread
// out (blocks with b % 4 == 1), each block filled with a byte the root does
// not hold there. The same bytes go into qcow2 images (64 KiB clusters)
// through qemu-io: a base image whose zero blocks are allocated clusters of
// zeros, and an overlay over it.
//
// Measured, several rounds each and interleaved, pelnix-disk run as a
// program (what a user waits for, its exit included), the same operation
// called in this process, and qemu-img run as a program:
//   commit   pelnix-disk commit / COWDisk_Commit of the child      qemu-img commit of the overlay
//   copy     pelnix-disk copy / Disk_Copy of the child (flattened)  qemu-img convert -O qcow2 of the overlay
//   shrink   pelnix-disk shrink / COWDisk_Shrink of the root        qemu-img convert -O qcow2 of the base
// Every file a run changes is restored from its pristine copy before the
// next run (a committed child would make the next commit a no-op), and the
// page cache written back, outside the clock; after each run the bench
// checks that the work was done (the child committed, the copy complete,
// the file shrunk) and stops when it was not. Both sides flush what they write to stable storage before
// they end (qemu-img with fdatasync when it closes its output).
//
// The ratio is pelnix-disk's median over qemu-img's; the in-process column
// shows what the library itself takes.
//
//   disk_ops_bench [--rounds N] [--tool PATH] [--qemu-img PATH] [--qemu-io PATH] [--keep]
// --keep leaves the data (*.orig: the pristine files) for a closer look.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk_front.h"
#include "msg/msg.h"
#include "tests/support/cow_builder.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CowBuilder;

constexpr uint32_t kCapacity = 2048u * 16 * 64;  // sectors: 1 GiB
constexpr uint32_t kBlockSectors = 128;           // 64 KiB
constexpr uint32_t kBlocks = kCapacity / kBlockSectors;
constexpr uint32_t kGrainsPerBlock = kBlockSectors / 32;

uint8_t RootByte(uint32_t block) { return block % 4 == 2 ? 0 : static_cast<uint8_t>(block % 250 + 1); }
uint8_t ChildByte(uint32_t block) { return static_cast<uint8_t>(0xFF ^ RootByte(block)); }
bool InChild(uint32_t block) { return block % 4 == 1; }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "disk_ops_bench: %s\n%s", what.c_str(), Msg_PendingText());
  std::exit(1);
}

// Runs a program to its end; false unless it exits 0.
bool Run(const std::vector<std::string>& argv) { return testsupport::RunProgram(argv).status == 0; }

// Runs qemu-io on `image` with the commands of the file `commands` on its
// standard input; its prompts (one per command) go nowhere.
bool RunQemuIo(const std::string& qemuIo, const std::string& image, const std::string& commands,
               const std::string& script) {
  testsupport::WriteFile(commands, script);
  return Run({"/bin/sh", "-c", "exec \"$0\" -f qcow2 \"$1\" < \"$2\" > /dev/null", qemuIo, image, commands});
}

// qemu-io commands writing one byte per 64 KiB block.
std::string QemuWrites(bool child) {
  std::string cmds;
  char line[96];
  for (uint32_t b = 0; b < kBlocks; ++b) {
    if (child && !InChild(b)) continue;
    std::snprintf(line, sizeof line, "write -q -P 0x%02x %llu 65536\n", child ? ChildByte(b) : RootByte(b),
                  static_cast<unsigned long long>(b) * 65536);
    cmds += line;
  }
  return cmds + "quit\n";
}

void FillBlock(uint8_t byte, uint8_t* grain) { std::memset(grain, byte, 32 * DISK_SECTOR_SIZE); }

// Seconds of each round: pelnix-disk, the library call, qemu-img.
struct Timing {
  std::vector<double> tool, ours, qemu;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// True while some process holds a file of `dir` that has lost its name: a
// replaced file that is still being freed in the background.
bool FreeingUnder(const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  std::error_code ec;
  for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (const fs::directory_entry& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      std::error_code linkEc;
      const std::string target = fs::read_symlink(fd.path(), linkEc).string();
      if (!linkEc && target.rfind(prefix, 0) == 0 && target.find(" (deleted)") != std::string::npos) return true;
    }
  }
  return false;
}

// Times `op`, after the freeing of files replaced before has ended and
// every dirty page is written back, so that neither side pays for the
// other's (or the restores') work.
double TimeIt(const fs::path& dir, const std::function<bool()>& op, const char* what) {
  for (int i = 0; i < 6000 && FreeingUnder(dir); ++i) ::usleep(10000);
  ::sync();
  auto t0 = std::chrono::steady_clock::now();
  if (!op()) Die(std::string(what) + " failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Restore(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Stops the bench when a timed run did not do its work: its time would
// measure nothing.
void Expect(bool done, const std::string& what) {
  if (!done) Die("the run did no work: " + what);
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Whether two files differ somewhere (cmp stops at the first difference).
bool Differ(const std::string& a, const std::string& b) { return !Run({"cmp", "-s", a, b}); }

// Whether the COW disk `name` is the flattened child: a root disk of the
// whole capacity whose first sector of each block holds the child's byte
// where the child stores the block and the root's elsewhere.
bool IsFlatChild(const std::string& name) {
  DiskHandle* disk = Disk_OpenWithoutLock(name.c_str(), false);
  if (disk == nullptr) return false;
  bool ok = disk->parent == nullptr && disk->capacity == kCapacity;
  uint8_t sector[DISK_SECTOR_SIZE];
  for (uint32_t b = 0; ok && b < kBlocks; b += 97) {
    ok = disk->read(disk, b * kBlockSectors, 1, sector) == 0 &&
         sector[0] == (InChild(b) ? ChildByte(b) : RootByte(b));
  }
  disk->close(disk);
  return ok;
}

// The message front end of the bench: Yes to every question, no progress,
// messages on standard error.
MsgCallbacks BenchCallbacks() {
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  cb.question = [](const MsgButton*, const char*) { return 0; };
  cb.progress = [](const char*, int) {};
  return cb;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string qemuImg = "/usr/bin/qemu-img", qemuIo = "/usr/bin/qemu-io";
  std::string tool = (fs::path(argv[0]).parent_path().parent_path() / "pelnix-disk").string();
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (valued && std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (valued && std::strcmp(argv[i], "--qemu-img") == 0) {
      qemuImg = argv[++i];
    } else if (valued && std::strcmp(argv[i], "--qemu-io") == 0) {
      qemuIo = argv[++i];
    } else if (valued && std::strcmp(argv[i], "--tool") == 0) {
      tool = argv[++i];
    }
  }
  const MsgCallbacks cb = BenchCallbacks();
  Msg_SetCallbacks(&cb);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/disk_ops_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("cannot make a directory under TMPDIR");
  const fs::path dir = tmpl;
  auto at = [&](const char* leaf) { return (dir / leaf).string(); };

  std::printf("Building the data in %s (about 6 GiB) ...\n", dir.c_str());
  std::fflush(stdout);
  CowBuilder::Root(2048, 16, 64)
      .StoreFilled(0, kCapacity / 32, [](uint32_t first, uint8_t* g) { FillBlock(RootByte(first / kBlockSectors), g); })
      .WriteTo(at("root.orig"));
  CowBuilder child = CowBuilder::Child(at("root.cow"), kCapacity, 1);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    if (!InChild(b)) continue;
    child.StoreFilled(b * kBlockSectors, kGrainsPerBlock,
                      [](uint32_t first, uint8_t* g) { FillBlock(ChildByte(first / kBlockSectors), g); });
  }
  child.WriteTo(at("child.orig"));
  if (!Run({qemuImg, "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", at("base.orig"), "1G"}) ||
      !RunQemuIo(qemuIo, at("base.orig"), at("commands"), QemuWrites(false))) {
    Die("cannot build the qcow2 base image with " + qemuImg + " and " + qemuIo);
  }
  Restore(at("base.orig"), at("base.qcow2"));
  if (!Run({qemuImg, "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", "-b", at("base.qcow2"), "-F",
            "qcow2", at("overlay.orig"), "1G"}) ||
      !RunQemuIo(qemuIo, at("overlay.orig"), at("commands"), QemuWrites(true))) {
    Die("cannot build the qcow2 overlay");
  }

  Timing commit, copy, shrink;
  const DiskCreateParams params{DISK_TYPE_COW, 0};
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d of %d\n", r + 1, rounds);
    std::fflush(stdout);
    // commit: the child and its parent as built, every run.
    std::string parent;
    auto committed = [&](const char* what) {
      Expect(COWDisk_CommitState(at("child.cow").c_str(), &parent) == COWDiskCommitState::kCommitted &&
                 Differ(at("root.cow"), at("root.orig")),
             std::string(what) + ": the child is not committed into its parent");
    };
    Restore(at("root.orig"), at("root.cow"));
    Restore(at("child.orig"), at("child.cow"));
    commit.tool.push_back(TimeIt(dir, [&] { return Run({tool, "commit", "-q", at("child.cow")}); }, "pelnix-disk commit"));
    committed("pelnix-disk commit");
    Restore(at("root.orig"), at("root.cow"));
    Restore(at("child.orig"), at("child.cow"));
    commit.ours.push_back(TimeIt(dir, 
        [&] {
          bool resumed = false;
          return COWDisk_Commit(at("child.cow").c_str(), &resumed);
        },
        "commit"));
    committed("COWDisk_Commit");
    Restore(at("base.orig"), at("base.qcow2"));
    Restore(at("overlay.orig"), at("overlay.qcow2"));
    commit.qemu.push_back(TimeIt(dir, [&] { return Run({qemuImg, "commit", "-q", at("overlay.qcow2")}); }, "qemu-img commit"));
    Expect(Differ(at("base.qcow2"), at("base.orig")), "qemu-img commit: the base did not change");

    // copy: from the chain as built into new files.
    Restore(at("root.orig"), at("root.cow"));
    Restore(at("child.orig"), at("child.cow"));
    Restore(at("base.orig"), at("base.qcow2"));
    Restore(at("overlay.orig"), at("overlay.qcow2"));
    for (const char* f : {"flat.cow", "flat2.cow", "flat.qcow2"}) fs::remove(at(f));
    copy.tool.push_back(TimeIt(dir, [&] { return Run({tool, "copy", "-q", at("child.cow"), at("flat.cow")}); },
                               "pelnix-disk copy"));
    Expect(IsFlatChild(at("flat.cow")), "pelnix-disk copy: flat.cow is not the flattened child");
    copy.ours.push_back(TimeIt(dir, [&] { return Disk_Copy(at("flat2.cow").c_str(), at("child.cow").c_str(), &params); },
                               "copy"));
    Expect(IsFlatChild(at("flat2.cow")), "Disk_Copy: flat2.cow is not the flattened child");
    copy.qemu.push_back(TimeIt(dir, 
        [&] { return Run({qemuImg, "convert", "-q", "-O", "qcow2", at("overlay.qcow2"), at("flat.qcow2")}); },
        "qemu-img convert of the overlay"));
    // Three quarters of the blocks hold data that is not zero.
    Expect(SizeOf(at("flat.qcow2")) >= uintmax_t{kCapacity} * DISK_SECTOR_SIZE / 4 * 3,
           "qemu-img convert: flat.qcow2 is smaller than its data");

    // shrink: the root as built, whose zero blocks go.
    fs::remove(at("shrunk.qcow2"));
    const uintmax_t rootSize = SizeOf(at("root.orig"));
    const uintmax_t zeros = uintmax_t{kCapacity} * DISK_SECTOR_SIZE / 4;
    shrink.tool.push_back(
        TimeIt(dir, [&] { return Run({tool, "shrink", "-y", "-q", at("root.cow")}); }, "pelnix-disk shrink"));
    Expect(SizeOf(at("root.cow")) <= rootSize - zeros / 2, "pelnix-disk shrink: root.cow did not shrink");
    Restore(at("root.orig"), at("root.cow"));
    shrink.ours.push_back(TimeIt(dir, [&] { return COWDisk_Shrink(at("root.cow").c_str()); }, "shrink"));
    Expect(SizeOf(at("root.cow")) <= rootSize - zeros / 2, "COWDisk_Shrink: root.cow did not shrink");
    shrink.qemu.push_back(TimeIt(dir, 
        [&] { return Run({qemuImg, "convert", "-q", "-O", "qcow2", at("base.qcow2"), at("shrunk.qcow2")}); },
        "qemu-img convert of the base"));
    Expect(SizeOf(at("shrunk.qcow2")) <= SizeOf(at("base.qcow2")) - zeros / 2,
           "qemu-img convert: shrunk.qcow2 is not smaller than the base");
  }

  std::printf("\n%-8s %12s %12s %12s %8s   (median seconds of %d rounds; ratio = pelnix-disk / qemu-img)\n", "",
              "pelnix-disk", "in-process", "qemu-img", "ratio", rounds);
  for (auto [name, t] : {std::pair{"commit", &commit}, std::pair{"copy", &copy}, std::pair{"shrink", &shrink}}) {
    const double ours = Median(t->tool), lib = Median(t->ours), qemu = Median(t->qemu);
    std::printf("%-8s %12.3f %12.3f %12.3f %8.2f\n", name, ours, lib, qemu, ours / qemu);
  }
  for (auto [name, t] : {std::pair{"commit", &commit}, std::pair{"copy", &copy}, std::pair{"shrink", &shrink}}) {
    std::printf("RATIO %s pelnix-disk / qemu-img: %.2f\n", name, Median(t->tool) / Median(t->qemu));
  }
  if (keep) {
    std::printf("The data stays in %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
