// Writing a partition table. The PC table lists its entries in the order
// and with the numbers pelnix-mapper -p gives them (primary, extended, then
// the logical partitions of its chain); a GPT lists its used entries by
// their place in the entry array.
#include "disktool/partition_list.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <vector>

#include "disklib/disk.h"
#include "disktool/json.h"
#include "platform/strformat.h"

namespace {

// MbrKind and the overlap test in MbrProblems both decide by this one function, so a further
// extended type needs adding here alone.
bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The number is tested before the type: an entry numbered 5 with type 05 is "logical", and only
// entries 1 to 4 can be "extended".
const char* MbrKind(const PartitionEntry& e) {
  if (e.number > 4) return "logical";
  return IsExtended(e.rec.type) ? "extended" : "primary";
}

// The problem of each PC entry that lies past the disk's end or overlaps
// another, by entry number, judged as a GPT's entries are. The extended
// partition holds its logical partitions, so only those two never count as
// overlapping; an entry of no sectors overlaps nothing.
std::map<int, std::string> MbrProblems(const PartitionTable& table, uint64_t capacity) {
  std::map<int, std::string> problems;
  if (table.scheme == PartitionScheme::kGpt) return problems;
  std::vector<const PartitionEntry*> order;
  for (const PartitionEntry& e : table.entries) {
    // Summed in 64 bits, because start 4294967295 with size 2 would wrap to 1 in 32 bits and pass
    // as lying inside the disk.
    const uint64_t end = uint64_t{e.rec.start} + e.rec.size;
    if (end > capacity) {
      // `end` is one past the last sector, so an entry that ends exactly at `capacity` fits, and
      // the message names end - 1: start 2048 with size 100 gives end 2148 and last sector 2147.
      // An entry flagged here stays out of `order`, so it is never compared with others for
      // overlap.
      problems[e.number] = Platform_Format("it ends at sector %" PRIu64 ", past the end of the disk", end - 1);
    } else if (e.rec.size != 0) {
      order.push_back(&e);
    }
  }
  // The inner loop below stops at the first entry that starts at or after the end of `a`. That is
  // right only while the entries are in order of their start; unsorted, it would miss later
  // overlaps.
  std::sort(order.begin(), order.end(),
            [](const PartitionEntry* a, const PartitionEntry* b) { return a->rec.start < b->rec.start; });
  // Only an extended entry among 1 to 4 paired with a logical one is let off. Two logical
  // partitions, or a logical and a primary one, are still compared.
  auto contains = [](const PartitionEntry* outer, const PartitionEntry* inner) {
    return IsExtended(outer->rec.type) && outer->number <= 4 && inner->number > 4;
  };
  for (size_t i = 0; i < order.size(); ++i) {
    const PartitionEntry* a = order[i];
    const uint64_t aEnd = uint64_t{a->rec.start} + a->rec.size;
    // Goes on past the first overlap, since one long entry can cover several. With `a` at start
    // 100 and size 100, aEnd is 200: an entry at 150 overlaps, one at 200 ends the loop.
    for (size_t k = i + 1; k < order.size() && order[k]->rec.start < aEnd; ++k) {
      const PartitionEntry* b = order[k];
      // Asked both ways round, because the sort puts whichever starts first into `a`, and that
      // need not be the extended one.
      if (contains(a, b) || contains(b, a)) continue;
      // emplace keeps the problem already noted, so each entry reports one partner. With partition
      // 1 at 100 to 399, 2 at 200 to 249 and 3 at 300 to 349, partition 1 names 2, while 2 and 3
      // both name 1.
      problems.emplace(b->number, Platform_Format("it overlaps partition %d", a->number));
      problems.emplace(a->number, Platform_Format("it overlaps partition %d", b->number));
    }
  }
  return problems;
}

// Falls back to the GUID when the type has no known name, so the text column still identifies it.
std::string GptTypeName(const GptPartition& p) {
  const char* name = Gpt_TypeName(p.type);
  return name != nullptr ? name : Gpt_GuidText(p.type);
}

std::string MbrText(const PartitionTable& table) {
  std::string s = "Partition table: MBR\n";
  s += Platform_Format("%-3s %10s %10s %-8s %-2s %s\n", "Nr", "Start", "Size", "Kind", "Id", "Type");
  for (const PartitionEntry& e : table.entries) {
    // The boot mark takes the third column under "Nr"; a space stands in for it so that the later
    // columns stay aligned.
    s += Platform_Format("%2d%s %10u %10u %-8s %2X %s\n", e.number, e.rec.bootIndicator == 0x80 ? "*" : " ",
                         e.rec.start, e.rec.size, MbrKind(e), e.rec.type, Partition_TypeName(e.rec.type));
  }
  return s;
}

std::string GptText(const PartitionTable& table) {
  const GptTable& g = table.gpt;
  std::string s = Platform_Format("Partition table: GPT, disk GUID %s\n", Gpt_GuidText(g.diskGuid).c_str());
  s += Platform_Format("Header at sector %" PRIu64 "%s, %u entries of %u bytes at sector %" PRIu64
                       ", usable sectors %" PRIu64 " to %" PRIu64 "\n",
                       g.headerLba, g.usedBackup ? " (the backup)" : "", g.entryCount, g.entrySize, g.entriesLba,
                       g.firstUsableLba, g.lastUsableLba);
  if (table.hybridMbr) s += "The master boot record is a hybrid: it lists partitions of its own as well\n";
  s += Platform_Format("%-3s %12s %12s %12s %-28s %s\n", "Nr", "Start", "End", "Size", "Type", "Name");
  for (const GptPartition& p : g.partitions) {
    // lastLba is inclusive, hence the + 1: sectors 2048 to 4095 are 2048 sectors. An entry whose
    // end lies before its start shows size 0; the unsigned subtraction would otherwise wrap to a
    // huge number.
    s += Platform_Format("%3d %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %-28s %s\n", p.number, p.firstLba, p.lastLba,
                         p.lastLba >= p.firstLba ? p.lastLba - p.firstLba + 1 : 0, GptTypeName(p).c_str(),
                         p.name.c_str());
    s += Platform_Format("    unique GUID %s", Gpt_GuidText(p.unique).c_str());
    const std::string attrs = Gpt_AttributeText(p.attributes);
    if (!attrs.empty()) s += ", attributes " + attrs;
    s += "\n";
  }
  return s;
}

}  // namespace

// `capacity` matters only for a PC table, whose problems are worked out afresh on each call; a
// GPT's problems were stored in its entries when it was read.
bool DiskTool_PartitionsFlagged(uint64_t capacity, const PartitionTable& table) {
  if (table.scheme != PartitionScheme::kGpt) return !MbrProblems(table, capacity).empty();
  for (const GptPartition& p : table.gpt.partitions) {
    if (!p.problem.empty()) return true;
  }
  return false;
}

std::string DiskTool_PartitionsText(const std::string& given, uint64_t capacity, const PartitionTable& table) {
  std::string s = Platform_Format("Disk %s: %" PRIu64 " sectors of 512 bytes\n", given.c_str(), capacity);
  s += table.scheme == PartitionScheme::kGpt ? GptText(table) : MbrText(table);
  for (const GptPartition& p : table.gpt.partitions) {
    if (!p.problem.empty()) s += Platform_Format("Partition %d is damaged: %s\n", p.number, p.problem.c_str());
  }
  // For a GPT this loop prints nothing, as MbrProblems returns an empty map. For a PC table the
  // map gives the lines in order of entry number, not of position on the disk.
  for (const auto& [number, problem] : MbrProblems(table, capacity)) {
    s += Platform_Format("Partition %d is damaged: %s\n", number, problem.c_str());
  }
  return s;
}

std::string DiskTool_PartitionsJson(const std::string& given, uint64_t capacity, const PartitionTable& table) {
  JsonWriter j;
  j.BeginObject();
  j.Key("disk").String(given);
  j.Key("sectors").Number(capacity);
  j.Key("sectorsize").Number(DISK_SECTOR_SIZE);
  // The keys from "id" to "hybrid-mbr" appear for a GPT only, so a reader of the JSON has to look
  // at "label" first.
  const bool gpt = table.scheme == PartitionScheme::kGpt;
  j.Key("label").String(gpt ? "gpt" : "dos");
  if (gpt) {
    const GptTable& g = table.gpt;
    j.Key("id").String(Gpt_GuidText(g.diskGuid));
    j.Key("firstlba").Number(g.firstUsableLba);
    j.Key("lastlba").Number(g.lastUsableLba);
    j.Key("header-lba").Number(g.headerLba);
    j.Key("backup-used").Bool(g.usedBackup);
    j.Key("entries-lba").Number(g.entriesLba);
    j.Key("entry-count").Number(g.entryCount);
    j.Key("entry-size").Number(g.entrySize);
    j.Key("hybrid-mbr").Bool(table.hybridMbr);
  }
  j.Key("partitions").BeginArray();
  if (gpt) {
    for (const GptPartition& p : table.gpt.partitions) {
      j.BeginObject();
      j.Key("number").Number(static_cast<uint64_t>(p.number));
      j.Key("start").Number(p.firstLba);
      j.Key("size").Number(p.lastLba >= p.firstLba ? p.lastLba - p.firstLba + 1 : 0);
      j.Key("type").String(Gpt_GuidText(p.type));
      // "type" always carries the GUID; the name is an extra that is left out when none is known.
      if (const char* name = Gpt_TypeName(p.type)) j.Key("type-name").String(name);
      j.Key("uuid").String(Gpt_GuidText(p.unique));
      j.Key("name").String(p.name);
      const std::string attrs = Gpt_AttributeText(p.attributes);
      if (!attrs.empty()) j.Key("attrs").String(attrs);
      if (!p.problem.empty()) j.Key("problem").String(p.problem);
      j.EndObject();
    }
  } else {
    // Taken once before the loop, since each call sorts and compares the whole table again.
    const std::map<int, std::string> problems = MbrProblems(table, capacity);
    for (const PartitionEntry& e : table.entries) {
      j.BeginObject();
      j.Key("number").Number(static_cast<uint64_t>(e.number));
      j.Key("start").Number(e.rec.start);
      j.Key("size").Number(e.rec.size);
      // Hexadecimal digits in a string, with neither prefix nor leading zero: type 0x83 is "83"
      // and 0x07 is "7".
      j.Key("type").String(Platform_Format("%x", e.rec.type));
      j.Key("type-name").String(Partition_TypeName(e.rec.type));
      j.Key("kind").String(MbrKind(e));
      // Written only when true; a missing "bootable" means the entry is not marked, as a missing
      // "problem" means none was found.
      if (e.rec.bootIndicator == 0x80) j.Key("bootable").Bool(true);
      if (auto p = problems.find(e.number); p != problems.end()) j.Key("problem").String(p->second);
      j.EndObject();
    }
  }
  j.EndArray();
  j.Key("warnings").BeginArray();
  // Splits the warnings, held as one string of lines, into an array. "a\nb\n" gives "a" and "b"
  // with no empty third string, because `at` then equals the size; a last line without a newline
  // is taken up to the end.
  for (size_t at = 0; at < table.warnings.size();) {
    size_t nl = table.warnings.find('\n', at);
    if (nl == std::string::npos) nl = table.warnings.size();
    j.String(table.warnings.substr(at, nl - at));
    at = nl + 1;
  }
  j.EndArray();
  j.EndObject();
  return j.str() + "\n";
}
