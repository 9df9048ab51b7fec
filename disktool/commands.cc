// Running the subcommands through the disk library's whole-disk operations.
#include "disktool/commands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/disk_convert.h"
#include "disklib/disk.h"
#include "disklib/disk_front.h"
#include "disktool/attach.h"
#include "disktool/frontend.h"
#include "disktool/partition_list.h"
#include "disktool/report.h"
#include "disktool/serve.h"
#include "disktool/stop.h"
#include "export/partitions.h"
#include "host/hostposix.h"
#include "msg/msg.h"

namespace {

// Geometry of `create FILE SIZE`: 16 heads, 63 sectors per track.
constexpr uint32_t kHeads = 16;
constexpr uint32_t kSectorsPerTrack = 63;

// What a commit left of `file`, said in place of the reason its open gave
// (the parent's generation no longer matches). True when it said so.
bool SayCommitState(const std::string& file) {
  std::string parent;
  const COWDiskCommitState state = COWDisk_CommitState(file.c_str(), &parent);
  if (state == COWDiskCommitState::kNone) return false;
  Msg_Reset();
  if (state == COWDiskCommitState::kCommitted) {
    Msg_Post(MSG_ERROR, "msg.disktool.committed", "%s was committed into %s; it no longer opens.\n", file.c_str(),
             parent.c_str());
  } else {
    Msg_Post(MSG_ERROR, "msg.disktool.commitCutOff",
             "A commit of %s into %s was cut off; run \"pelnix-disk commit %s\" to finish it.\n", file.c_str(),
             parent.c_str(), file.c_str());
  }
  return true;
}

// Ends a failed subcommand: the library's pending reasons shown as an error,
// or what a commit made of `file` where that is why it failed.
int Failed(const std::string& file = "") {
  if (!file.empty() && Msg_HasPending() && SayCommitState(file)) return 1;
  if (Msg_HasPending()) Msg_PostPending(MSG_ERROR);
  return 1;
}

int Succeeded(bool ok, const std::string& file = "") { return ok ? 0 : Failed(file); }

// --reserve SIZE in sector pairs, rounded up.
bool ReservePairs(const DiskToolOptions& opts, uint32_t* pairs) {
  const uint64_t p = opts.reserveBytes / 1024 + (opts.reserveBytes % 1024 != 0);
  if (p > UINT32_MAX) {
    DiskTool_Reportf("--reserve %llu bytes is more than a disk file can hold",
                     static_cast<unsigned long long>(opts.reserveBytes));
    return false;
  }
  *pairs = static_cast<uint32_t>(p);
  return true;
}

int Create(const DiskToolOptions& opts) {
  DiskCreateParams params{DISK_TYPE_COW, 0};
  if (!ReservePairs(opts, &params.reserve)) return 1;
  const std::string& file = opts.args[0];
  uint32_t c = opts.cylinders, h = opts.heads, s = opts.sectors;
  if (!opts.haveGeometry) {
    uint64_t bytes = 0;
    if (!DiskTool_ParseSize(opts.args[1].c_str(), &bytes)) {
      std::fprintf(stderr, "pelnix-disk: not a SIZE: %s\n", opts.args[1].c_str());
      DiskTool_PrintShortUsage(stderr);
      return 2;
    }
    const uint64_t sectors = bytes / DISK_SECTOR_SIZE + (bytes % DISK_SECTOR_SIZE != 0);
    const uint64_t perCylinder = kHeads * kSectorsPerTrack;
    uint64_t cylinders = sectors / perCylinder + (sectors % perCylinder != 0);
    if (cylinders == 0) cylinders = 1;
    const uint64_t largest = COWDISK_MAX_CREATE_SECTORS / perCylinder * perCylinder * DISK_SECTOR_SIZE;
    if (cylinders * perCylinder > COWDISK_MAX_CREATE_SECTORS) {
      DiskTool_Reportf("%s is more than the largest disk of 16 heads and 63 sectors per track, %llu bytes (%lluM)",
                       opts.args[1].c_str(), static_cast<unsigned long long>(largest),
                       static_cast<unsigned long long>(largest >> 20));
      return 1;
    }
    c = static_cast<uint32_t>(cylinders);
    h = kHeads;
    s = kSectorsPerTrack;
  }
  return Succeeded(Disk_Create(file.c_str(), c, h, s, &params), file);
}

int Child(const DiskToolOptions& opts) {
  uint32_t pairs = 0;
  if (!ReservePairs(opts, &pairs)) return 1;
  return Succeeded(Disk_CreateChild(opts.args[1].c_str(), opts.args[0].c_str(), pairs), opts.args[0]);
}

int Commit(const DiskToolOptions& opts) {
  std::string parent;
  if (COWDisk_CommitState(opts.args[0].c_str(), &parent) == COWDiskCommitState::kCommitted) {
    DiskTool_Reportf("already committed into %s; nothing to do", parent.c_str());
    return 0;
  }
  bool resumed = false;
  const std::string note = "pelnix-disk: " + opts.args[0] + ": the commit was cut off; run \"pelnix-disk commit " +
                           opts.args[0] + "\" again to finish it\n";
  DiskTool_SetEarlyEndNote(note.c_str());
  const bool ok = COWDisk_Commit(opts.args[0].c_str(), &resumed);
  if (ok || DiskTool_StopSignal() == 0) DiskTool_SetEarlyEndNote("");
  if (resumed) {
    DiskTool_Reportf("%s the commit that was cut off before", ok ? "finished" : "could not finish");
  }
  return Succeeded(ok, opts.args[0]);
}

int Copy(const DiskToolOptions& opts) {
  DiskCreateParams params{DISK_TYPE_COW, 0};
  return Succeeded(Disk_Copy(opts.args[1].c_str(), opts.args[0].c_str(), &params), opts.args[0]);
}

int Info(const DiskToolOptions& opts) {
  std::vector<COWDiskFileInfo> chain;
  if (!COWDisk_Describe(opts.args[0].c_str(), &chain)) return Failed(opts.args[0]);
  if (chain.empty()) {
    DiskTool_Reportf("not a COW disk");
    return 1;
  }
  std::string out = opts.json ? DiskTool_InfoJson(opts.args[0], chain) : DiskTool_InfoText(opts.args[0], chain);
  std::fputs(out.c_str(), stdout);
  return 0;
}

int Map(const DiskToolOptions& opts) {
  DiskHandle* disk = Disk_Open(opts.args[0].c_str(), false, false);
  if (disk == nullptr) return Failed(opts.args[0]);
  std::vector<COWDiskRun> runs;
  std::vector<std::string> files;
  const bool ok = COWDisk_MapChain(disk, &runs, &files);
  disk->close(disk);
  if (!ok) return Failed();
  std::string out = opts.json ? DiskTool_MapJson(runs, files) : DiskTool_MapText(runs, files);
  std::fputs(out.c_str(), stdout);
  return 0;
}

int Check(const DiskToolOptions& opts) {
  std::vector<std::string> problems;
  if (!COWDisk_Check(opts.args[0].c_str(), &problems)) return Failed();
  // Who holds the file now: a writer may change it under the check.
  std::vector<HostPosixLockHolder> holders;
  if (!HostPosix_LockHolders(opts.args[0].c_str(), &holders)) Msg_Reset();
  std::vector<DiskToolHolder> users;
  for (const HostPosixLockHolder& h : holders) {
    if (!h.gone) users.push_back({h.pid, h.host, h.writer});
  }
  std::string out = opts.json ? DiskTool_CheckJson(opts.args[0], problems, users)
                              : DiskTool_CheckText(opts.args[0], problems, users);
  std::fputs(out.c_str(), stdout);
  return problems.empty() ? 0 : 1;
}

int Rebase(const DiskToolOptions& opts) {
  return Succeeded(COWDisk_Rebase(opts.args[0].c_str(), opts.backing.c_str(), opts.unsafe));
}

int Convert(const DiskToolOptions& opts) {
  const char* src = opts.args[0].c_str();
  const char* dst = opts.args[1].c_str();
  std::string from = opts.inFormat;
  if (from.empty()) {
    COWDiskHeader header;
    from = COWDisk_IsCOWFile(src, &header) ? "cow" : "raw";
  }
  const std::string to = !opts.outFormat.empty() ? opts.outFormat : from == "raw" ? "cow" : "raw";
  if (from == "raw" && to == "raw") {
    std::fprintf(stderr, "pelnix-disk: convert: %s is raw already; -O cow makes a COW disk of it\n", src);
    return 1;
  }
  if (from == "cow" && to == "raw") return Succeeded(Disk_ConvertToRaw(dst, src));
  if (from == "cow") {
    DiskCreateParams params{DISK_TYPE_COW, 0};
    return Succeeded(Disk_Copy(dst, src, &params));
  }
  DiskConvertSize size{};
  if (!Disk_ConvertRawToCow(dst, src, &size)) return Failed();
  if (size.capacity * DISK_SECTOR_SIZE != size.bytes) {
    std::fprintf(stderr,
                 "pelnix-disk: %s holds %llu bytes; %s has %llu sectors (%llu cylinders of %u heads and %u "
                 "sectors), rounded up to whole cylinders; the sectors past the image read as zeros\n",
                 src, static_cast<unsigned long long>(size.bytes), dst,
                 static_cast<unsigned long long>(size.capacity), static_cast<unsigned long long>(size.cylinders),
                 DISK_CONVERT_HEADS, DISK_CONVERT_SECTORS_PER_TRACK);
  }
  return 0;
}

// Room for the partitions of one table: far more than any table holds, so
// that only a hostile chain of extended partitions reaches it.
constexpr size_t kMostPartitions = 4096;

int Partitions(const DiskToolOptions& opts) {
  DiskHandle* disk = Disk_Open(opts.args[0].c_str(), false, false);
  if (disk == nullptr) return Failed();
  PartitionTable table;
  std::string why;
  const bool ok = PARTITION_READER_ANY.read(disk, kMostPartitions, &table, &why);
  const uint64_t capacity = disk->capacity;
  disk->close(disk);
  std::fputs(table.warnings.c_str(), stderr);
  if (!ok) {
    std::fprintf(stderr, "pelnix-disk: cannot read the partition table of %s:\n%s", opts.args[0].c_str(), why.c_str());
    return 1;
  }
  const std::string out = opts.json ? DiskTool_PartitionsJson(opts.args[0], capacity, table)
                                    : DiskTool_PartitionsText(opts.args[0], capacity, table);
  std::fputs(out.c_str(), stdout);
  return DiskTool_PartitionsFlagged(table) ? 1 : 0;
}

int Delete(const DiskToolOptions& opts) {
  std::string parent;
  // A committed child no longer opens, so it cannot go the usual way.
  if (COWDisk_CommitState(opts.args[0].c_str(), &parent) == COWDiskCommitState::kCommitted) {
    return Succeeded(COWDisk_DeleteCommitted(opts.args[0].c_str()));
  }
  return Succeeded(Disk_Delete(opts.args[0].c_str()), opts.args[0]);
}

int Shrink(const DiskToolOptions& opts) { return Succeeded(COWDisk_Shrink(opts.args[0].c_str()), opts.args[0]); }

}  // namespace

const DiskToolSubcommand DiskToolSubcommands[] = {
    {.name = "create",
     .usage = "create [--reserve SIZE] FILE SIZE\n"
              "create --geometry C,H,S [--reserve SIZE] FILE",
     .does = "Creates FILE as a new root disk of at least SIZE bytes (16 heads, 63\n"
             "sectors per track), or of exactly C*H*S sectors; at most 4193025 sectors\n"
             "(SIZE 2047M). An existing FILE is replaced only after Yes (-y); it stays\n"
             "as it was until the new disk is complete.",
     .options = DISKTOOL_OPT_RESERVE | DISKTOOL_OPT_GEOMETRY, .minArgs = 1, .maxArgs = 2, .run = Create},
    {.name = "child", .usage = "child [--reserve SIZE] PARENT FILE",
     .does = "Creates FILE as a new child disk (redo log) of PARENT, which is only read.\n"
             "Writes to FILE from then on leave PARENT as it is; a change of PARENT makes\n"
             "FILE refuse to open.",
     .options = DISKTOOL_OPT_RESERVE, .minArgs = 2, .maxArgs = 2, .run = Child, .subject = 1},
    {.name = "commit", .usage = "commit [-q] [-p] FILE",
     .does = "Writes what the child disk FILE stores into its parent. FILE itself keeps\n"
             "its data but is marked as committed; it no longer opens, because its parent\n"
             "changed (delete removes it). A commit that was cut off is finished by\n"
             "running it again; FILE already committed is left alone.",
     .options = 0, .minArgs = 1, .maxArgs = 1, .run = Commit},
    {.name = "shrink", .usage = "shrink [-y] [-q] [-p] FILE",
     .does = "Rebuilds the root disk FILE without its all-zero grains, after Yes (-y).\n"
             "The new file replaces FILE only once it is complete.",
     .options = 0, .minArgs = 1, .maxArgs = 1, .run = Shrink},
    {.name = "copy", .usage = "copy [-y] [-q] [-p] SOURCE NEWFILE",
     .does = "Creates NEWFILE as one root disk that reads like SOURCE and its whole chain;\n"
             "SOURCE is only read. An existing NEWFILE is replaced only after Yes (-y).",
     .options = 0, .minArgs = 2, .maxArgs = 2, .run = Copy, .subject = 1},
    {.name = "delete", .usage = "delete FILE",
     .does = "Deletes the disk file FILE (a committed child too), once no other process\n"
             "holds it; its parents stay.",
     .options = 0, .minArgs = 1, .maxArgs = 1, .run = Delete},
    {.name = "info", .usage = "info [--json] FILE",
     .does = "Describes the disk and its chain without taking a lock; changes nothing.",
     .options = DISKTOOL_OPT_JSON, .minArgs = 1, .maxArgs = 1, .run = Info},
    {.name = "map", .usage = "map [--json] FILE",
     .does = "Lists which byte ranges of the disk are stored in which file of its\n"
             "chain; changes nothing.",
     .options = DISKTOOL_OPT_JSON, .minArgs = 1, .maxArgs = 1, .run = Map},
    {.name = "check", .usage = "check [--json] FILE",
     .does = "Validates the file's header, tables and length and lists each problem\n"
             "found, and says which processes hold the file; changes nothing. Exit\n"
             "status 1 when there is a problem.",
     .options = DISKTOOL_OPT_JSON, .minArgs = 1, .maxArgs = 1, .run = Check},
    {.name = "serve",
     .usage = "serve [-r] [--snapshot] [--socket PATH | [--bind ADDR] [--port N]] [--shared N] "
              "[--persistent] [--fork] [--pid-file FILE] [--tls-creds DIR | --tls-psk FILE] DISK",
     .does = "Serves DISK to NBD clients (fixed newstyle): the export \"\" is the whole disk,\n"
             "\"1\", \"2\", \"5\"... its partitions (PC or GPT). Ends after the last client left, or at\n"
             "SIGINT, SIGTERM or SIGHUP.\n"
             "  -r, --read-only     refuse writes (reader locks)\n"
             "      --snapshot      send writes into a temporary child, removed at the end\n"
             "      --socket PATH   listen on a UNIX socket (private to the user)\n"
             "      --bind ADDR     listen on ADDR (default 127.0.0.1; IPv6 too)\n"
             "      --port N        listen on TCP port N (default 10809)\n"
             "      --shared N      serve up to N clients at once (default 1)\n"
             "      --persistent    go on serving after the last client left\n"
             "      --fork          return once the server listens\n"
             "      --pid-file FILE write the server's process id to FILE\n"
             "      --tls-creds DIR TLS with DIR/ca-cert.pem, server-cert.pem, server-key.pem\n"
             "      --tls-psk FILE  TLS with the pre-shared keys of FILE (psktool's format)",
     .options = DISKTOOL_OPT_SERVE | DISKTOOL_OPT_ATTACH, .minArgs = 1, .maxArgs = 1, .run = DiskTool_Serve},
    {.name = "convert", .usage = "convert [-f raw|cow] [-O raw|cow] [-p] [-y] SOURCE NEWFILE",
     .does = "Converts between a raw image (-f/-O raw) and a COW disk (cow). A raw image\n"
             "becomes a new COW root disk, its size rounded up to whole cylinders\n"
             "(16 heads, 63 sectors), storing no all-zero grain; a COW disk and its chain\n"
             "become a sparse raw image; COW to COW copies as copy does. Without -f the\n"
             "source's format is told from its header; without -O it is the other one.\n"
             "NEWFILE appears only once it is complete. -p shows progress lines.",
     .options = DISKTOOL_OPT_FORMATS | DISKTOOL_OPT_PROGRESS, .minArgs = 2, .maxArgs = 2, .run = Convert},
    {.name = "rebase", .usage = "rebase -b NEWPARENT [-u] [-q] CHILD",
     .does = "Records NEWPARENT as the parent of the child disk CHILD. The child keeps\n"
             "what it reads: where its old parent and NEWPARENT differ, the old parent's\n"
             "grains are copied into the child first. With -u only the recorded name and\n"
             "generation change, for a parent that was moved or copied. NEWPARENT must\n"
             "have the child's size, must not be in use for writing, and must not have\n"
             "CHILD in its own chain.",
     .options = DISKTOOL_OPT_BACKING, .minArgs = 1, .maxArgs = 1, .run = Rebase},
    {.name = "attach",
     .usage = "attach [-r | --snapshot] [--fork] [-q] DISK /dev/nbdX\n"
              "attach --ublk [--queues N] [-r | --snapshot] [--fork] [-q] DISK",
     .does = "Puts the whole disk on the kernel's network block device /dev/nbdX until\n"
             "SIGINT, SIGTERM, pelnix-disk detach or a disconnect; the kernel lists its\n"
             "partitions as /dev/nbdXp1... (the nbd module needs max_part above 0).\n"
             "With --ublk the disk becomes a new user-space block device /dev/ublkbN\n"
             "instead (the ublk_drv module, Linux 6.5 and later), its partitions\n"
             "/dev/ublkbNp1..., served by N queues of 128 requests each, one thread a\n"
             "queue (default: one queue per processor).\n"
             "-r: read-only; --snapshot: writes go to a temporary child and are dropped\n"
             "at the end; --fork: runs in the background once the device is served.",
     .options = DISKTOOL_OPT_ATTACH, .minArgs = 1, .maxArgs = 2, .run = DiskTool_Attach},
    {.name = "detach", .usage = "detach /dev/nbdX\ndetach /dev/ublkbN",
     .does = "Disconnects the disk attached to the device; its pelnix-disk attach ends.", .options = 0,
     .minArgs = 1, .maxArgs = 1, .run = DiskTool_Detach},
    {.name = "partitions", .usage = "partitions [--json] DISK",
     .does = "Lists the partitions of the disk: its PC partition table (numbered as\n"
             "pelnix-mapper -p numbers them) or its GUID partition table. Exit status 1\n"
             "when the table cannot be read or an entry is damaged.",
     .options = DISKTOOL_OPT_JSON, .minArgs = 1, .maxArgs = 1, .run = Partitions},
};
const size_t DiskToolSubcommandCount = sizeof DiskToolSubcommands / sizeof DiskToolSubcommands[0];

const DiskToolSubcommand* DiskTool_FindSubcommand(const std::string& name) {
  for (const DiskToolSubcommand& s : DiskToolSubcommands) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

int DiskTool_Run(const DiskToolOptions& opts) {
  const DiskToolSubcommand* s = DiskTool_FindSubcommand(opts.command);
  if (s == nullptr) return 2;
  DiskTool_SetSubject(s->subject < opts.args.size() ? opts.args[s->subject].c_str() : "");
  return s->run(opts);
}
