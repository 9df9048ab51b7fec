// Running the subcommands through the disk library's whole-disk operations.
#include "disktool/commands.h"

#include <endian.h>
#include <stdio_ext.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/disk_compare.h"
#include "disklib/disk_convert.h"
#include "disklib/disk.h"
#include "disklib/disk_front.h"
#include "disklib/diskmap.h"
#include "disklib/disk_measure.h"
#include "disklib/rawimage.h"
#include "disktool/attach.h"
#include "disktool/frontend.h"
#include "disktool/fuse.h"
#include "disktool/json.h"
#include "disktool/lock_report.h"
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
// One cylinder is 16 * 63 = 1008 sectors, which at 512 bytes a sector makes the 516096 bytes that
// the help of create names. Create rounds a SIZE up to this unit.
constexpr uint32_t kSectorsPerTrack = 63;

// What a commit left of `file`, said in place of the reason its open gave
// (the parent's generation no longer matches). True when it said so.
bool SayCommitState(const std::string& file) {
  std::string parent;
  const COWDiskCommitState state = COWDisk_CommitState(file.c_str(), &parent);
  // Leaves before Msg_Reset, so that a file no commit has touched keeps its pending reason for
  // Failed to show.
  if (state == COWDiskCommitState::kNone) return false;
  // The pending reason would name the parent's changed generation, which is only a consequence of
  // the commit. It is dropped so that the user reads the cause alone.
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
  // The commit state is looked up only when a reason is pending and the caller named a file.
  // Callers leave `file` empty where the library's own reason must stay as it is.
  if (!file.empty() && Msg_HasPending() && SayCommitState(file)) return 1;
  if (Msg_HasPending()) Msg_PostPending(MSG_ERROR);
  // The status is 1 whether or not there was a reason to show. Compare ignores it and returns a
  // status of its own.
  return 1;
}

// Turns a library call's result into an exit status. `file` is the disk whose earlier commit could
// explain a failure, which need not be the file being written.
int Succeeded(bool ok, const std::string& file = "") { return ok ? 0 : Failed(file); }

// Writes a command's result to standard output and answers `status`, or 1
// after the reason when it cannot be written whole. The reason is taken
// from the failed write itself: once the stream's error is set, a later
// flush leaves errno alone. What stays buffered is dropped, so that the
// flush at exit says nothing more.
int PutResult(const std::string& out, int status) {
  // Cleared first, so that a value left by an earlier call is not taken for the reason of this
  // write.
  errno = 0;
  // fputs may do no more than fill the stream's buffer. On a full device it can succeed and the
  // flush then fails with ENOSPC, so both results count before `status` is returned.
  if (std::fputs(out.c_str(), stdout) != EOF && std::fflush(stdout) == 0) return status;
  // Saved at once, because the fprintf below may change errno. EIO stands in when the failed write
  // left errno at 0.
  const int err = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "pelnix-disk: standard output: %s\n", std::strerror(err));
  __fpurge(stdout);
  // Takes back the stream's error flag too, so that a later ferror(stdout) does not find the
  // failure already reported here.
  std::clearerr(stdout);
  return 1;
}

// --reserve SIZE in sector pairs, rounded up.
bool ReservePairs(const DiskToolOptions& opts, uint32_t* pairs) {
  // Dividing first and adding one for a remainder cannot overflow, as adding 1023 to a huge size
  // could. 1536 bytes give 1 + 1 = 2 pairs, and 1024 bytes give exactly 1.
  const uint64_t p = opts.reserveBytes / 1024 + (opts.reserveBytes % 1024 != 0);
  // Checked before the cast below, which would otherwise cut the number to its low 32 bits. On
  // failure the reason is already reported and `*pairs` is left unset, so callers just return 1.
  if (p > UINT32_MAX) {
    DiskTool_Reportf("--reserve %llu bytes is more than a disk file can hold",
                     static_cast<unsigned long long>(opts.reserveBytes));
    return false;
  }
  *pairs = static_cast<uint32_t>(p);
  return true;
}

// Makes a root disk sized by --geometry or by a SIZE. The status is 2 for a SIZE that does not
// parse, and 1 for a disk that is refused or cannot be made.
int Create(const DiskToolOptions& opts) {
  DiskCreateParams params{DISK_TYPE_COW, 0};
  if (!ReservePairs(opts, &params.reserve)) return 1;
  const std::string& file = opts.args[0];
  uint32_t c = opts.cylinders, h = opts.heads, s = opts.sectors;
  // With --geometry the command line has FILE alone, so opts.args[1] may be read only inside this
  // block. The block then replaces c, h and s.
  if (!opts.haveGeometry) {
    uint64_t bytes = 0;
    if (!DiskTool_ParseSize(opts.args[1].c_str(), &bytes)) {
      std::fprintf(stderr, "pelnix-disk: create: not a SIZE: %s\n", opts.args[1].c_str());
      DiskTool_PrintShortUsage(stderr, opts.command);
      return 2;
    }
    const uint64_t perCylinder = kHeads * kSectorsPerTrack;
    const uint64_t smallest = perCylinder * DISK_SECTOR_SIZE;
    // Refused separately, since the shortcut for sizes below one cylinder would otherwise turn 0
    // into a disk.
    if (bytes == 0) {
      DiskTool_Reportf("a disk of 0 bytes is refused; the smallest disk is one cylinder, %llu bytes",
                       static_cast<unsigned long long>(smallest));
      return 1;
    }
    // Two roundings up, to sectors and then to cylinders. 1000000 bytes are 1953 full sectors and
    // a part, so 1954; these are 1 full cylinder and a part, so 2, and the disk gets 1032192
    // bytes. Adding the remainder test instead of a bias keeps sizes near the top of 64 bits from
    // wrapping.
    const uint64_t sectors = bytes / DISK_SECTOR_SIZE + (bytes % DISK_SECTOR_SIZE != 0);
    const uint64_t cylinders = sectors / perCylinder + (sectors % perCylinder != 0);
    const uint64_t most = opts.compat ? COWDISK_COMPAT_MAX_SECTORS : COWDISK_MAX_SECTORS;
    // The limit cut down to whole cylinders, for the message. With the 4193025 sectors the help
    // gives for --compat, 4159 cylinders fit: 4192272 sectors or 2146443264 bytes, shown as 2047M.
    const uint64_t largest = most / perCylinder * perCylinder * DISK_SECTOR_SIZE;
    // The rounded size is what must fit, not the bytes asked for. This test also has to precede
    // the cast of `cylinders` to 32 bits.
    if (cylinders * perCylinder > most) {
      DiskTool_Reportf("%s is more than the largest disk of 16 heads and 63 sectors per track, %llu bytes (%lluM)",
                       opts.args[1].c_str(), static_cast<unsigned long long>(largest),
                       static_cast<unsigned long long>(largest >> 20));
      return 1;
    }
    c = static_cast<uint32_t>(cylinders);
    h = kHeads;
    s = kSectorsPerTrack;
    if (bytes < smallest) {
      // Creates the disk here rather than at the end, so that the notice about the size is printed
      // only once the disk exists. A SIZE of 1000 bytes makes one cylinder, so c is 1 here.
      if (!Disk_Create(file.c_str(), c, h, s, &params)) return Failed(file);
      DiskTool_Reportf("%s is less than the smallest disk: made of one cylinder, %llu bytes", opts.args[1].c_str(),
                       static_cast<unsigned long long>(smallest));
      return 0;
    }
  }
  // Older readers refuse what the disk library would create beyond it.
  const uint64_t capacity = uint64_t{c} * h * s;
  // A SIZE has passed this limit above, so the test stops only a --geometry. 4160,16,63 makes
  // 4193280 sectors and is refused, while 4159,16,63 makes 4192272 and goes on.
  if (opts.compat && capacity > COWDISK_COMPAT_MAX_SECTORS) {
    Msg_Post(MSG_ERROR, "msg.cowdisk.createbig", "Could not create disk with %lld sectors. Too large\n",
             static_cast<long long>(capacity));
    return 1;
  }
  return Succeeded(Disk_Create(file.c_str(), c, h, s, &params), file);
}

// args[0] is the parent and args[1] the new file. The table sets the subject to index 1, so
// messages are about the child until the parent proves to be the trouble.
int Child(const DiskToolOptions& opts) {
  uint32_t pairs = 0;
  if (!ReservePairs(opts, &pairs)) return 1;
  // A parent that does not open is the parent's problem: said of it, not
  // of the child that was never made.
  if (DiskHandle* parent = Disk_Open(opts.args[0].c_str(), false, false); parent != nullptr) {
    // The open was only a test of the parent. Its handle is given back before Disk_CreateChild is
    // handed the parent's name.
    parent->close(parent);
  } else {
    // Moves the subject from the child to the parent before Failed shows the reason.
    DiskTool_SetSubject(opts.args[0].c_str());
    return Failed(opts.args[0]);
  }
  // The parent is passed for the commit state, not the new file: a parent that was itself
  // committed elsewhere is a disk that no longer opens.
  return Succeeded(Disk_CreateChild(opts.args[1].c_str(), opts.args[0].c_str(), pairs), opts.args[0]);
}

int Commit(const DiskToolOptions& opts) {
  std::string parent;
  // Running commit twice is no error: a finished one is reported with status 0. One that was cut
  // off is not caught here but goes on to COWDisk_Commit, which takes it up again.
  if (COWDisk_CommitState(opts.args[0].c_str(), &parent) == COWDiskCommitState::kCommitted) {
    DiskTool_Reportf("already committed into %s; nothing to do", parent.c_str());
    return 0;
  }
  bool resumed = false;
  const std::string note = "pelnix-disk: " + opts.args[0] + ": the commit was cut off; run \"pelnix-disk commit " +
                           opts.args[0] + "\" again to finish it\n";
  // Set before the commit starts, so that the advice is already in place if a signal ends the work
  // halfway.
  DiskTool_SetEarlyEndNote(note.c_str());
  const bool ok = COWDisk_Commit(opts.args[0].c_str(), &resumed);
  // The note stays only after a failure with a stop signal pending. After success, or a failure of
  // another kind, advice about a commit that was cut off would be wrong.
  if (ok || DiskTool_StopSignal() == 0) DiskTool_SetEarlyEndNote("");
  // `resumed` is told apart from `ok`: an earlier commit may have been taken up again and still
  // have failed this time, and the message says which.
  if (resumed) {
    DiskTool_Reportf("%s the commit that was cut off before", ok ? "finished" : "could not finish");
  }
  // Stopped by a signal, the exit path gives the advice: the reason is not
  // replaced by the same advice here.
  return Succeeded(ok, DiskTool_StopSignal() == 0 ? opts.args[0] : "");
}

int Copy(const DiskToolOptions& opts) {
  DiskCreateParams params{DISK_TYPE_COW, 0};
  // The library takes the target first and the command line gives the source first, hence the
  // swapped indexes. The source is passed on for its commit state, since it is the existing disk
  // that has to open.
  return Succeeded(Disk_Copy(opts.args[1].c_str(), opts.args[0].c_str(), &params), opts.args[0]);
}

int Info(const DiskToolOptions& opts) {
  std::vector<COWDiskFileInfo> chain;
  if (!COWDisk_Describe(opts.args[0].c_str(), &chain)) return Failed(opts.args[0]);
  // A successful call with an empty chain means that the file is no COW disk. No reason is pending
  // then, so the message is given here instead of through Failed.
  if (chain.empty()) {
    DiskTool_Reportf("not a COW disk");
    return 1;
  }
  std::string out = opts.json ? DiskTool_InfoJson(opts.args[0], chain) : DiskTool_InfoText(opts.args[0], chain);
  // The status is 0 only if the whole text reached standard output; PutResult turns a failed write
  // into 1.
  return PutResult(out, 0);
}

// The ranges of the whole disk in order, as qemu-img map lists them: each
// run that a file of the chain stores, cut where its bytes in that file are
// not contiguous, and the runs between stored nowhere.
bool MapEntries(DiskHandle* disk, const std::vector<COWDiskRun>& runs, uint32_t lastDepth,
                std::vector<DiskToolMapEntry>* entries) {
  const uint64_t end = uint64_t{disk->capacity} * DISK_SECTOR_SIZE;
  // `at` is the first byte no entry covers yet. With runs in rising order, each push starts at
  // `at` and moves it on, so the entries cover the disk without gap or overlap.
  uint64_t at = 0;
  std::vector<DiskExtent> extents;
  for (const COWDiskRun& r : runs) {
    const uint64_t start = uint64_t{r.first} * DISK_SECTOR_SIZE;
    // Fills the gap before a run. With runs at sectors 0 to 127 and 256 to 383, the second starts
    // at byte 131072 while `at` is 65536, so an unstored entry of 65536 bytes comes between them.
    if (start > at) entries->push_back({at, start - at, lastDepth, false, 0});
    at = start;
    if (!Disk_MapRead(disk, r.first, r.count, &extents)) {
      // Adds to the library's reason rather than replacing it. Map shows the two together through
      // Failed.
      Msg_Append("msg.disktool.mapOffsets", "Cannot tell where the data of %s lies in its files.\n",
                 disk->name.c_str());
      // `entries` holds the ranges gathered so far and must not be shown after this.
      return false;
    }
    for (const DiskExtent& e : extents) {
      // The bytes of one run may lie in several places of its file, so it can give several entries
      // of the same depth. Their lengths carry `at` to the end of the run.
      entries->push_back({at, e.length, r.depth, true, e.offset});
      at += e.length;
    }
  }
  // The rest after the last run. A disk that stores nothing has no runs and gets this one entry,
  // from 0 to its end.
  if (end > at) entries->push_back({at, end - at, lastDepth, false, 0});
  return true;
}

int Map(const DiskToolOptions& opts) {
  DiskHandle* disk = Disk_Open(opts.args[0].c_str(), false, false);
  if (disk == nullptr) return Failed(opts.args[0]);
  std::vector<COWDiskRun> runs;
  std::vector<std::string> files;
  std::vector<DiskToolMapEntry> entries;
  // The order of the && matters: `files` is filled by COWDisk_MapChain, and files.size() - 1 needs
  // at least one file. That last index is the depth given to ranges stored nowhere.
  const bool ok = COWDisk_MapChain(disk, &runs, &files) &&
                  MapEntries(disk, runs, static_cast<uint32_t>(files.size() - 1), &entries);
  // Closed before `ok` is looked at, so both outcomes give the handle back. The listing below
  // needs only the vectors.
  disk->close(disk);
  // No file is passed: the disk did open, so a past commit is not why this failed.
  if (!ok) return Failed();
  std::string out = opts.json ? DiskTool_MapJson(entries, files) : DiskTool_MapText(entries, files);
  return PutResult(out, 0);
}

// Checks the file, and with -r cuts off the space at its end that no table
// points at. Exit statuses as qemu-img check's: 0 clean, 2 problems (its
// corruptions), 3 only that space (its leaks), 1 not checked.
int Check(const DiskToolOptions& opts) {
  std::vector<std::string> problems;
  COWDiskLeak found{};
  // A false result means that the check could not be made, status 1. Damage that was found comes
  // back in `problems` with a true result.
  if (!COWDisk_CheckLeaks(opts.args[0].c_str(), &problems, &found)) return Failed();
  std::string repaired;
  // Only -r all changes table entries, and only after a check that found problems. -r leaks goes
  // straight to the space at the end.
  if (opts.repair == "all" && !problems.empty()) {
    size_t cleared = 0;
    if (!COWDisk_RepairPastEnd(opts.args[0].c_str(), &cleared)) return Failed(opts.args[0]);
    if (cleared != 0) {
      repaired = opts.args[0] + ": repaired: cleared " + std::to_string(cleared) +
                 (cleared == 1 ? " entry that placed a table or grain" : " entries that placed tables or grains") +
                 " past the end of the file; what they placed reads as stored nowhere in it\n";
      // Checks again after entries were cleared, because the report and the exit status must tell
      // of the file as it is now, and the space to cut off below is taken from `found`.
      if (!COWDisk_CheckLeaks(opts.args[0].c_str(), &problems, &found)) return Failed();
    }
  }
  // Sectors become bytes for the report: space from sector 100 on, 8 sectors long, is shown as
  // offset 51200 and length 4096.
  DiskToolLeak leak{found.fromSector * DISK_SECTOR_SIZE, found.sectors * DISK_SECTOR_SIZE, false};
  // Both repair modes come here, after any clearing of entries. Without unused space at the end
  // the file is not touched.
  if (!opts.repair.empty() && found.sectors != 0) {
    if (!COWDisk_RepairLeaks(opts.args[0].c_str(), &found)) return Failed(opts.args[0]);
    // Built anew from `found`, which the repair was given to fill in, so that the report tells
    // what was cut off and not what the earlier check saw.
    leak = {found.fromSector * DISK_SECTOR_SIZE, found.sectors * DISK_SECTOR_SIZE, true};
  }
  // Who holds the file now: a writer may change it under the check.
  std::vector<HostPosixLockHolder> holders;
  // Not knowing the holders does not spoil the check. The pending reason is dropped, so that it
  // does not turn up later as an error.
  if (!HostPosix_LockHolders(opts.args[0].c_str(), &holders)) Msg_Reset();
  std::vector<DiskToolHolder> users;
  for (const HostPosixLockHolder& h : holders) {
    // Holders marked as gone are left out, so the report names only those still there.
    if (!h.gone) users.push_back({h.pid, h.host, h.writer});
  }
  std::string out = opts.json ? DiskTool_CheckJson(opts.args[0], problems, users, leak)
                              : repaired + DiskTool_CheckText(opts.args[0], problems, users, leak);
  // Problems outrank unused space: a file with both gives 2. Space alone gives 3, and once it was
  // cut off the status is 0.
  return PutResult(out, !problems.empty() ? 2 : leak.bytes != 0 && !leak.repaired ? 3 : 0);
}

int Rebase(const DiskToolOptions& opts) {
  // Without -u the library copies differing grains before it records the new parent; opts.unsafe
  // asks for the record alone.
  return Succeeded(COWDisk_Rebase(opts.args[0].c_str(), opts.backing.c_str(), opts.unsafe));
}

// Compares the two disks as qemu-img compare does, in its words and with
// its exit statuses: 0 identical, 1 different, 2 and up a failure.
int Compare(const DiskToolOptions& opts) {
  const DiskCompareResult r = Disk_Compare(opts.args[0].c_str(), opts.args[1].c_str(), opts.strict);
  // Any status but these two is a failure, and r.failed is then the index of the disk to blame: 0
  // for A, 1 for B. The subject must be set before Failed posts the reason.
  if (r.status != DiskCompareStatus::kIdentical && r.status != DiskCompareStatus::kDifferent) {
    DiskTool_SetSubject(opts.args[r.failed].c_str());
    Failed();
    // The enum's values serve as exit statuses directly, so renumbering them would change what
    // scripts see.
    return static_cast<int>(r.status);
  }
  // The warning comes once the common length compared equal.
  std::string out;
  // With lengths of 1048576 and 2097152 bytes, a difference at 1500000 lies past the shorter disk,
  // so the warning is given. One at 4096 lies in the common part and is reported alone.
  if (r.sizesDiffer && (r.found == DiskCompareFound::kNothing ||
                        (r.found == DiskCompareFound::kContent && r.offset >= r.shorter))) {
    out += "Warning: Image size mismatch!\n";
  }
  // Room to spare: the longer of the two texts has 64 characters with a 20-digit offset.
  char line[96];
  switch (r.found) {
    case DiskCompareFound::kNothing: out += "Images are identical.\n"; break;
    case DiskCompareFound::kSize: out += "Strict mode: Image size mismatch!\n"; break;
    case DiskCompareFound::kContent:
      std::snprintf(line, sizeof line, "Content mismatch at offset %llu!\n", static_cast<unsigned long long>(r.offset));
      out += line;
      break;
    case DiskCompareFound::kStoredRanges:
      std::snprintf(line, sizeof line, "Strict mode: Offset %llu block status mismatch!\n",
                    static_cast<unsigned long long>(r.offset));
      out += line;
      break;
  }
  return PutResult(out, static_cast<int>(r.status));
}

// The file a convert of the source would make, as qemu-img measure says
// it: into the format -O names, by default the other one, as convert.
int Measure(const DiskToolOptions& opts) {
  const char* src = opts.args[0].c_str();
  bool toCow = opts.outFormat == "cow";
  // The source is probed only if -O is missing. A COW source is then measured as a raw image, and
  // a source of any other kind as a COW disk.
  if (opts.outFormat.empty()) {
    DiskSourceProbe probe;
    if (!Disk_ProbeConvertSource(src, &probe)) return Failed();
    toCow = probe.kind != DiskSourceKind::kCow;
  }
  DiskMeasure m{};
  if (!Disk_Measure(src, toCow, &m)) return Failed(opts.args[0]);
  if (opts.json) {
    JsonWriter w;
    w.BeginObject().Key("required").Number(m.required).Key("fully-allocated").Number(m.fullyAllocated).EndObject();
    // JSON and text carry the same two numbers; only the JSON form gets its line end added here.
    return PutResult(w.str() + "\n", 0);
  }
  return PutResult("required size: " + std::to_string(m.required) +
                       "\nfully allocated size: " + std::to_string(m.fullyAllocated) + "\n",
                   0);
}

// resize DISK SIZE, +SIZE or -SIZE (a SIZE that parses): the new capacity in sectors
// (bytes rounded up), or 0 after saying why it is none.
uint64_t NewCapacity(const DiskToolOptions& opts, uint64_t capacity) {
  const std::string& text = opts.args[1];
  // The sign chooses between growing by, shrinking by and setting to the size, and is 0 for a
  // plain one. Resize skips the same character when it tests the text.
  const char sign = text[0] == '+' || text[0] == '-' ? text[0] : 0;
  uint64_t bytes = 0;
  DiskTool_ParseSize(text.c_str() + (sign != 0), &bytes);  // parsed by Resize
  const uint64_t now = capacity * DISK_SECTOR_SIZE;
  // Besides refusing an empty result, this keeps `now - bytes` below from wrapping around, since
  // both are unsigned.
  if (sign == '-' && bytes >= now) {
    DiskTool_Reportf("%s is not less than the disk's %llu bytes", text.c_str(), static_cast<unsigned long long>(now));
    return 0;
  }
  const uint64_t most = opts.compat ? COWDISK_COMPAT_MAX_SECTORS : COWDISK_MAX_SECTORS;
  // Counted in 128 bits, because `now + bytes` and the rounding below could both pass 64. On a
  // disk of 2048 sectors, +1000 makes 1049576 bytes, which round up to 2050 sectors.
  const unsigned __int128 total = sign == '+' ? static_cast<unsigned __int128>(now) + bytes
                                  : sign == '-' ? now - bytes
                                                : bytes;
  const unsigned __int128 sectors = (total + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE;
  // A shrink leaves at least one byte at this point and so at least one sector. What arrives here
  // is chiefly a plain SIZE of 0.
  if (sectors == 0) {
    DiskTool_Reportf("a disk of 0 bytes is refused");
    return 0;
  }
  // Compared while still 128 bits wide; the cast at the end loses nothing because the value is no
  // greater than `most`.
  if (sectors > most) {
    DiskTool_Reportf("%s makes more than the largest disk%s, %llu sectors (%llu bytes)", text.c_str(),
                     opts.compat ? " older readers of the format take" : "", static_cast<unsigned long long>(most),
                     static_cast<unsigned long long>(most * DISK_SECTOR_SIZE));
    return 0;
  }
  return static_cast<uint64_t>(sectors);
}

int Resize(const DiskToolOptions& opts) {
  const char* size = opts.args[1].c_str();
  uint64_t bytes = 0;
  // The text is tested before the disk is looked at, so a mistyped SIZE gives status 2 whatever
  // the file is. NewCapacity relies on this and parses without looking at the result.
  if (!DiskTool_ParseSize(size + (size[0] == '+' || size[0] == '-'), &bytes)) {
    std::fprintf(stderr, "pelnix-disk: resize: not a SIZE: %s\n", size);
    DiskTool_PrintShortUsage(stderr, opts.command);
    return 2;
  }
  COWDiskHeader header;
  if (!COWDisk_IsCOWFile(opts.args[0].c_str(), &header)) {
    // The open says why: missing, unreadable, not a disk.
    DiskHandle* disk = Disk_Open(opts.args[0].c_str(), false, false);
    // The open was made for the reason it leaves pending. Should it succeed all the same, the
    // handle is given back and the command still fails.
    if (disk != nullptr) disk->close(disk);
    return Failed(opts.args[0]);
  }
  // The header holds its numbers in little-endian order, so the capacity is converted before it is
  // used in sums.
  const uint64_t capacity = NewCapacity(opts, le32toh(header.capacity));
  // 0 can mean failure because no accepted size has 0 sectors, and NewCapacity has already said
  // why.
  if (capacity == 0) return 1;
  // Whether the new size is smaller is not judged here; opts.shrink passes on the user's leave to
  // shrink.
  return Succeeded(COWDisk_Resize(opts.args[0].c_str(), capacity, opts.shrink), opts.args[0]);
}

// Warns when the extension of the new file's name names another format
// than the one it is written in (d.qcow2 written as a raw image).
void WarnOfExtension(const char* name, const std::string& format) {
  const char* named = Disk_FormatOfExtension(name);
  // No warning for an extension that names no known format, nor for one that differs from `format`
  // only in case. The caller goes on either way.
  if (named == nullptr || strcasecmp(named, format.c_str()) == 0) return;
  Msg_Post(MSG_WARNING, "msg.disktool.convertExtension",
           "%s is written as a %s %s, though its extension names the %s format.\n", name,
           format == "raw" ? "raw" : "COW", format == "raw" ? "image" : "disk", named);
}

// convert -n: SOURCE written into the existing NEWFILE of its size, a COW
// disk under its writer lock or a raw image held alone (flock).
int ConvertInto(const DiskToolOptions& opts, const std::string& from, const std::string& to) {
  const char* src = opts.args[0].c_str();
  const char* dst = opts.args[1].c_str();
  // A handle is closed through its own function pointer. As a deleter this covers the early
  // returns below; the target, declared last, is closed before the source.
  struct Closer {
    void operator()(DiskHandle* d) const { d->close(d); }
  };
  // With -U a raw source is opened without the lock that RawImage_Open would otherwise be asked
  // for. For a COW source DiskTool_Run has made that choice for the whole process.
  std::unique_ptr<DiskHandle, Closer> source(from == "cow" ? Disk_Open(src, false, false)
                                                           : RawImage_Open(src, false, !opts.forceShare));
  if (source == nullptr) return Failed(opts.args[0]);
  std::unique_ptr<DiskHandle, Closer> target(to == "cow" ? Disk_Open(dst, true, true) : RawImage_Open(dst, true, true));
  // Here the target's name is passed, since the target may itself be a child that was committed
  // and no longer opens.
  if (target == nullptr) return Failed(opts.args[1]);
  const uint64_t unit = opts.haveSparseSize ? opts.sparseSize : kDiskConvertRawZeroUnit;
  if (!Disk_ConvertInto(target.get(), source.get(), unit, opts.targetIsZero)) return Failed();
  // Success is reported only after the flush, so that status 0 means the data is stable in the
  // target. The result is an error number, not a flag, and is put into words with strerror.
  const int flushed = Disk_Flush(target.get());
  if (flushed != 0) {
    DiskTool_Reportf("cannot make the writes into %s stable: %s", dst, std::strerror(flushed));
    return 1;
  }
  return 0;
}

int Convert(const DiskToolOptions& opts) {
  const char* src = opts.args[0].c_str();
  const char* dst = opts.args[1].c_str();
  // Settles the two formats first and then picks the path. An -f given by the user is taken as it
  // stands, without a probe.
  std::string from = opts.inFormat;
  if (from.empty()) {
    // A file with the COW magic is converted as a COW disk, so that one
    // that does not open is refused with its reason; -f raw copies it.
    DiskSourceProbe probe;
    if (!Disk_ProbeConvertSource(src, &probe)) return Failed();
    if (probe.kind == DiskSourceKind::kForeign) {
      Disk_RefuseForeign(src, probe.format);
      return Failed();
    }
    // What is neither foreign nor COW counts as raw, since a raw image has no mark to be known by.
    from = probe.kind == DiskSourceKind::kCow ? "cow" : "raw";
  }
  const std::string to = !opts.outFormat.empty() ? opts.outFormat : from == "raw" ? "cow" : "raw";
  // Tested before -n is looked at, so raw to raw is refused for an existing target as well.
  if (from == "raw" && to == "raw") {
    DiskTool_Reportf("a raw image already; -O cow makes a COW disk of it");
    return 1;
  }
  // Leaves before WarnOfExtension: with -n the file and its name exist already, so there is no new
  // name to warn about.
  if (opts.noCreate) return ConvertInto(opts, from, to);
  WarnOfExtension(dst, to);
  if (from == "cow" && to == "raw") {
    return Succeeded(Disk_ConvertToRaw(dst, src, opts.haveSparseSize ? opts.sparseSize : kDiskConvertRawZeroUnit));
  }
  // Raw targets are done with above, so this is COW to COW. Past this block only raw to COW is
  // left.
  if (from == "cow") {
    DiskCreateParams params{DISK_TYPE_COW, 0};
    return Succeeded(Disk_Copy(dst, src, &params));
  }
  DiskConvertSize size{};
  if (!Disk_ConvertRawToCow(dst, src, &size)) return Failed();
  // Warned of only after the conversion succeeded, and the status stays 0. An image of 1000 bytes
  // becomes 2 sectors, the last one filled up with 24 zero bytes.
  if (size.rounded) {
    Msg_Post(MSG_WARNING, "msg.disktool.convertRounded",
             "%s holds %llu bytes, no whole number of sectors; %s has %llu sectors, the last one padded with "
             "zeros.\n",
             src, static_cast<unsigned long long>(size.bytes), dst, static_cast<unsigned long long>(size.capacity));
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
  // Copied while the handle is still open, since the listing needs the capacity after the close.
  const uint64_t capacity = disk->capacity;
  disk->close(disk);
  // Each warning a line of its own, the reason the table cannot be read
  // one line.
  for (size_t at = 0, nl; (nl = table.warnings.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = table.warnings.substr(at, nl - at);
    // Cuts the 9 characters of the reader's own prefix, so that the line does not say "warning"
    // twice.
    if (line.rfind("Warning: ", 0) == 0) line.erase(0, 9);
    if (!line.empty()) DiskTool_Reportf("warning: %s", line.c_str());
  }
  if (!ok) {
    DiskTool_Reportf("cannot read the partition table: %s", DiskTool_OneLine(why.c_str()).c_str());
    return 1;
  }
  const std::string out = opts.json ? DiskTool_PartitionsJson(opts.args[0], capacity, table)
                                    : DiskTool_PartitionsText(opts.args[0], capacity, table);
  // Status 1 does not hold back the list: a table with flagged entries is printed in full first.
  return PutResult(out, DiskTool_PartitionsFlagged(capacity, table) ? 1 : 0);
}

int Delete(const DiskToolOptions& opts) {
  std::string parent;
  // A committed child no longer opens, so it cannot go the usual way.
  if (COWDisk_CommitState(opts.args[0].c_str(), &parent) == COWDiskCommitState::kCommitted) {
    // No file is passed to Succeeded. With it, a failed delete would be answered with the news
    // that the disk was committed, which hides the real reason.
    return Succeeded(COWDisk_DeleteCommitted(opts.args[0].c_str()));
  }
  return Succeeded(Disk_Delete(opts.args[0].c_str()), opts.args[0]);
}

int Shrink(const DiskToolOptions& opts) { return Succeeded(COWDisk_Shrink(opts.args[0].c_str()), opts.args[0]); }

}  // namespace

// The command line's name is matched against .name, and .subject is the index of the argument that
// messages are about. child and copy name their new file, index 1; the other entries leave the
// member out. The sizes written in the help of create and resize repeat the limits the code tests,
// so both must change together.
const DiskToolSubcommand DiskToolSubcommands[] = {
    {.name = "create",
     .usage = "create [--compat] [--reserve SIZE] FILE SIZE\n"
              "create --geometry C,H,S [--compat] [--reserve SIZE] FILE",
     .does = "Creates FILE as a new root disk of SIZE bytes rounded up to whole\n"
             "cylinders of 16 heads and 63 sectors per track (516096 bytes each), or of\n"
             "exactly C*H*S sectors. A disk holds at most 4293916896 sectors\n"
             "(2198485450752 bytes; SIZE at most 2096639M). With --compat at most\n"
             "4193025 sectors (2146828800 bytes; SIZE 2047M), the largest disk older\n"
             "readers of the format take. A SIZE of 0 is refused; a SIZE below 516096\n"
             "makes the smallest disk, 516096 bytes, and says so. An existing FILE is\n"
             "replaced only after Yes (-y); it stays as it was until the new disk is\n"
             "complete.\n"
             "SIZE is a byte count with an optional suffix K, M, G or T (powers of 1024),\n"
             "a fraction allowed with a suffix (1.5G).",
     .run = Create},
    {.name = "child", .usage = "child [--reserve SIZE] PARENT FILE",
     .does = "Creates FILE as a new child disk (redo log) of PARENT, which is only read.\n"
             "Writes to FILE from then on leave PARENT as it is; a change of PARENT makes\n"
             "FILE refuse to open.",
     .run = Child, .subject = 1},
    {.name = "commit", .usage = "commit [-q] [-p] FILE",
     .does = "Writes what the child disk FILE stores into its parent. FILE itself keeps\n"
             "its data but is marked as committed; it no longer opens, because its parent\n"
             "changed (delete removes it). A commit that was cut off is finished by\n"
             "running it again; FILE already committed is left alone.",
     .run = Commit},
    {.name = "shrink", .usage = "shrink [-y] [-q] [-p] FILE",
     .does = "Rebuilds the root disk FILE without its all-zero grains, after Yes (-y).\n"
             "The new file replaces FILE only once it is complete.",
     .run = Shrink},
    {.name = "copy", .usage = "copy [-y] [-q] [-p] SOURCE NEWFILE",
     .does = "Creates NEWFILE as one root disk that reads like SOURCE and its whole chain;\n"
             "SOURCE is only read. An existing NEWFILE is replaced only after Yes (-y).",
     .run = Copy, .subject = 1},
    {.name = "delete", .usage = "delete FILE",
     .does = "Deletes the disk file FILE (a committed child too), once no other process\n"
             "holds it; its parents stay.",
     .run = Delete},
    {.name = "info", .usage = "info [--json | --output=json|human] [--backing-chain] [-U] FILE",
     .does = "Describes the disk and each file of its chain, parents after it, without\n"
             "taking a lock; changes nothing. Sizes read as qemu-img info prints them\n"
             "(\"virtual size: 20 GiB (21474836480 bytes)\").",
     .run = Info},
    {.name = "map", .usage = "map [--json | --output=json|human] [-U] FILE",
     .does = "Lists which byte ranges of the disk are stored in which file of its\n"
             "chain; changes nothing.",
     .run = Map},
    {.name = "check", .usage = "check [--json | --output=json|human] [-U] [-r leaks|all] FILE",
     .does = "Validates the file's header, tables and length and lists each problem\n"
             "found, and says which processes hold the file; changes nothing without\n"
             "-r. Space at the end of the file that no table points at (a write cut off\n"
             "by a crash leaves it) wastes room and harms no data; -r leaks or -r all\n"
             "cuts it off, under the disk's writer lock and only in a file without\n"
             "problems. -r all also clears each table entry that places a table or grain\n"
             "past the end of the file (what it placed never reached the file; the range\n"
             "then reads as stored nowhere in it); other problems are reported only.\n"
             "Exit status as qemu-img check's: 0 clean, 2 a problem, 3 only that space,\n"
             "1 the file could not be checked.",
     .run = Check},
    {.name = "serve",
     .usage = "serve [-r [-U]] [--snapshot] [-f raw|cow] [-x NAME] [-D TEXT] [--socket PATH | [--bind ADDR] "
              "[--port N] | --run CMD] [--shared N] [--persistent] [--fork] [--exit-with-parent] [--pid-file FILE] "
              "[--tls-creds DIR | --tls-psk FILE] DISK",
     .does = "Serves DISK to NBD clients (fixed newstyle): the export \"\" (or -x NAME) is the\n"
             "whole disk, \"1\", \"2\", \"5\"... its partitions (PC or GPT). Ends after the last\n"
             "client left, or at SIGINT, SIGTERM or SIGHUP; with --run when CMD ends.",
     .run = DiskTool_Serve},
    {.name = "convert", .usage = "convert [-f raw|cow] [-O raw|cow] [-n [--target-is-zero]] [-S SIZE] [-p] [-y] [-U] SOURCE NEWFILE",
     .does = "Converts between a raw image (-f/-O raw) and a COW disk (cow). A raw image\n"
             "becomes a new COW root disk of exactly its size (a last part sector is\n"
             "padded with zeros, and said so), storing no all-zero grain; a COW disk and\n"
             "its chain become a sparse raw image; COW to COW copies as copy does.\n"
             "Without -f the source's format is told from its header, and images of\n"
             "other formats (qcow2, VMDK, VHD, VHDX, VDI, QED, LUKS) are refused with the\n"
             "way to bring them in; without -O it is the other one. NEWFILE appears\n"
             "only once it is complete. -p shows progress lines; -U reads SOURCE without\n"
             "a lock. -n writes into an existing NEWFILE of SOURCE's size in place\n"
             "instead (a raw NEWFILE may be a block device).",
     .run = Convert},
    {.name = "rebase", .usage = "rebase -b NEWPARENT [-u] [-q] CHILD",
     .does = "Records NEWPARENT as the parent of the child disk CHILD. The child keeps\n"
             "what it reads: where its old parent and NEWPARENT differ, the old parent's\n"
             "grains are copied into the child first. With -u only the recorded name and\n"
             "generation change, for a parent that was moved or copied. NEWPARENT must\n"
             "have the child's size, must not be in use for writing, and must not have\n"
             "CHILD in its own chain.",
     .run = Rebase},
    {.name = "attach",
     .usage = "attach [-r | --snapshot] [--fork] [-q] DISK /dev/nbdX\n"
              "attach --ublk [--queues N] [-r | --snapshot] [--fork] [-q] DISK",
     .does = "Puts the whole disk on the kernel's network block device /dev/nbdX until\n"
             "SIGINT, SIGTERM, SIGHUP, pelnix-disk detach or a disconnect; the kernel\n"
             "lists its partitions as /dev/nbdXp1... (the nbd module needs max_part\n"
             "above 0).\n"
             "With --ublk the disk becomes a new user-space block device /dev/ublkbN\n"
             "instead (the ublk_drv module, Linux 6.5 and later), its partitions\n"
             "/dev/ublkbNp1..., served by N queues of 128 requests each, one thread a\n"
             "queue (default: one queue per processor).\n"
             "-r: read-only; --snapshot: writes go to a temporary child and are dropped\n"
             "at the end; --fork: runs in the background once the device is served.",
     .run = DiskTool_Attach},
    {.name = "detach", .usage = "detach /dev/nbdX\ndetach /dev/ublkbN",
     .does = "Disconnects the disk attached to the device; its pelnix-disk attach ends.",
     .run = DiskTool_Detach},
    {.name = "fuse", .usage = "fuse [-r | --snapshot] [--foreground] DISK MOUNTPOINT",
     .does = "Mounts the disk on the directory MOUNTPOINT through FUSE, for a user without\n"
             "root (fusermount3): the file \"disk\" is the whole disk, \"p1\", \"p2\", \"p5\"...\n"
             "its partitions (PC or GPT, numbered as partitions lists them), each of the\n"
             "exact size, read and written at any offset; fsync makes its writes stable,\n"
             "SEEK_DATA and SEEK_HOLE find what the disk stores. Runs in the background\n"
             "once mounted (--foreground: stays) until fusermount3 -u MOUNTPOINT, SIGINT,\n"
             "SIGTERM, SIGHUP or the removal of DISK's file.\n"
             "-r: read-only; --snapshot: writes go to a temporary child and are dropped\n"
             "at the end.",
     .run = DiskTool_Fuse},
    {.name = "resize", .usage = "resize [--shrink] [--compat] DISK SIZE",
     .does = "Gives DISK and every file of its chain (a child's size is its parent's) a\n"
             "size of SIZE bytes, or with +SIZE or -SIZE that much more or less than it\n"
             "has, rounded up to a whole sector; as qemu-img resize. Grown, the new\n"
             "sectors read as zeros; shrunk (only with --shrink), no file may store\n"
             "anything but zeros past the new end, or nothing changes. Each file is\n"
             "rebuilt beside its place and takes it once complete, from the root up,\n"
             "under the writer lock of every file: a disk in use is refused. A resize\n"
             "cut off between two files is finished by running it again. At most\n"
             "4293916896 sectors, with --compat 4193025.",
     .run = Resize},
    {.name = "compare", .usage = "compare [-s] [-U] A B",
     .does = "Compares what the disks A and B read, each a COW disk (with its chain) or\n"
             "a raw image, and says so as qemu-img compare does: \"Images are identical.\"\n"
             "or the offset of the first sector that differs. Of disks of other lengths\n"
             "the longer must read as zeros past the other's end; with -s (strict) their\n"
             "lengths must be the same, and so must the ranges they store. Exit status\n"
             "0 identical, 1 different, 2 a disk does not open, 3 its tables are\n"
             "damaged, 4 a read failed.",
     .run = Compare},
    {.name = "measure", .usage = "measure [-O raw|cow] [--json | --output=json|human] [-U] SOURCE",
     .does = "Says how long the new file of \"convert SOURCE\" would be, as qemu-img\n"
             "measure does: \"required size\" for what SOURCE holds now (exact: the\n"
             "grains it stores are read, and all-zero ones left out as convert leaves\n"
             "them), and \"fully allocated size\" once every grain is stored. Into a raw\n"
             "image both are the disk's length. Without -O, the other format than\n"
             "SOURCE's, as convert.",
     .run = Measure},
    {.name = "partitions", .usage = "partitions [--json | --output=json|human] [-U] DISK",
     .does = "Lists the partitions of the disk: its PC partition table (numbered as\n"
             "pelnix-mapper -p numbers them) or its GUID partition table. Exit status 1\n"
             "when the table cannot be read or an entry is damaged.",
     .run = Partitions},
};
// Counted here because the array's length comes from its initializer. A new entry needs no change
// to this line.
const size_t DiskToolSubcommandCount = sizeof DiskToolSubcommands / sizeof DiskToolSubcommands[0];

const DiskToolSubcommand* DiskTool_FindSubcommand(const std::string& name) {
  for (const DiskToolSubcommand& s : DiskToolSubcommands) {
    // The name must match exactly, case included. The pointer leads into the static table, so it
    // stays valid and is not to be freed.
    if (name == s.name) return &s;
  }
  return nullptr;
}

int DiskTool_Run(const DiskToolOptions& opts) {
  const DiskToolSubcommand* s = DiskTool_FindSubcommand(opts.command);
  // An unknown command gets the same status as wrong usage, and nothing is printed here.
  if (s == nullptr) return 2;
  // The index is held against the number of arguments given, so a command line too short for it
  // gets an empty subject instead of a read past the end.
  DiskTool_SetSubject(s->subject < opts.args.size() ? opts.args[s->subject].c_str() : "");
  // Put in place before the subcommand runs, so that it covers the opens made there. It is told
  // whether this command takes -U, the option that reads without a lock.
  DiskTool_InstallLockReport(DiskTool_TakesOption(opts.command, "force-share"));
  if (opts.forceShare) {
    // Set for the whole process before the subcommand opens anything; a later call would miss the
    // first open.
    Disk_SetForceShare(true);
    Msg_Post(MSG_WARNING, "msg.disktool.forceShare", "read without a lock (-U): its data may change underneath\n");
  }
  return s->run(opts);
}
