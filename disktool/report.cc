// Writing the outputs of info, map and check.
#include "disktool/report.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "disktool/json.h"

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Holds at most 4095 bytes of text and cuts off the rest. InfoBlock, HoldersText and
// DiskTool_CheckText therefore join names and lists of any length with + outside the call.
std::string Format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The fields of one file, as JSON; the caller closes the object.
void InfoFields(JsonWriter& j, const std::string& filename, const COWDiskFileInfo& f) {
  // Left open because DiskTool_InfoJson adds more keys to it: the parent's resolved path and, for
  // the first file, the whole backing chain.
  j.BeginObject();
  j.Name("filename", filename);
  j.Key("format").String("cow");
  // Widened before the multiplication: 8388608 sectors of 512 bytes are 4294967296 bytes, one more
  // than 32 bits can hold.
  j.Key("virtual-size").Number(uint64_t{f.capacity} * DISK_SECTOR_SIZE);
  j.Key("actual-size").Number(f.allocatedBytes);
  j.Key("file-length").Number(f.fileBytes);
  j.Key("grain-size").Number(uint64_t{f.grainSize} * DISK_SECTOR_SIZE);
  j.Key("geometry").BeginObject();
  j.Key("cylinders").Number(f.cylinders);
  j.Key("heads").Number(f.heads);
  j.Key("sectors").Number(f.sectors);
  j.EndObject();
  j.Key("generation").Number(f.generation);
  j.Key("root").Bool(f.isRoot);
  j.Key("compat").Bool(f.capacity <= COWDISK_COMPAT_MAX_SECTORS);
  if (!f.isRoot) {
    j.Name("backing-filename", f.parentName);
    j.Key("parent-generation").Number(f.parentGeneration);
  }
}

// A size as qemu-img prints it: three significant digits of the largest
// binary unit under which it stays below 1000 ("20 GiB", "196 KiB",
// "0.977 KiB" for 1000 bytes, "512 B").
std::string HumanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  int exponent = 0;
  // Dividing by 1000/1024 moves the change of unit from 1024 down to 1000, since %0.3g would print
  // 1010 as 1.01e+03. 999 bytes scale to 1022.976, exponent 10, unit 0; 1000 scale to 1024,
  // exponent 11, unit 1, printed as 0.977 KiB. Zero has exponent 0 and prints as "0 B". The
  // largest 64-bit size gives exponent 65 and unit 6, the last in kUnits.
  std::frexp(static_cast<double>(bytes) / (1000.0 / 1024.0), &exponent);
  const int unit = exponent > 0 ? (exponent - 1) / 10 : 0;
  return Format("%0.3g %sB", static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << (unit * 10)),
                kUnits[unit]);
}

std::string InfoBlock(const std::string& filename, const COWDiskFileInfo& f) {
  std::string s;
  s += "image: " + filename + "\n";
  s += "file format: cow\n";
  const uint64_t bytes = uint64_t{f.capacity} * DISK_SECTOR_SIZE;
  s += "virtual size: " + HumanSize(bytes) + Format(" (%" PRIu64 " bytes)\n", bytes);
  s += "disk size: " + HumanSize(f.allocatedBytes) + "\n";
  s += Format("file length: %" PRIu64 " bytes\n", f.fileBytes);
  s += Format("grain size: %" PRIu64 " bytes\n", uint64_t{f.grainSize} * DISK_SECTOR_SIZE);
  s += Format("geometry: %u cylinders, %u heads, %u sectors per track\n", f.cylinders, f.heads, f.sectors);
  s += Format("generation: %u\n", f.generation);
  s += std::string("root disk: ") + (f.isRoot ? "yes" : "no") + "\n";
  // The text mentions compatibility only when the disk is too large for it; the JSON always has a
  // "compat" key.
  if (f.capacity > COWDISK_COMPAT_MAX_SECTORS) {
    s += Format("compat: no, larger than older readers take (%u sectors, %" PRIu64 " bytes)\n",
                COWDISK_COMPAT_MAX_SECTORS, uint64_t{COWDISK_COMPAT_MAX_SECTORS} * DISK_SECTOR_SIZE);
  }
  return s;
}

// The parent's resolved path, as the next file of the chain has it.
std::string ResolvedParent(const std::vector<COWDiskFileInfo>& chain, size_t i) {
  // chain[0] is the disk asked about and each later element the parent of the one before. The last
  // file has no successor, so its parent's path comes out empty.
  return i + 1 < chain.size() ? chain[i + 1].resolvedName : "";
}

}  // namespace

std::string DiskTool_InfoText(const std::string& given, const std::vector<COWDiskFileInfo>& chain) {
  std::string s;
  for (size_t i = 0; i < chain.size(); ++i) {
    const COWDiskFileInfo& f = chain[i];
    if (i != 0) s += Format("\nparent %zu:\n", i);
    // The first file appears under the name the user gave, the parents under the names recorded in
    // the chain.
    s += InfoBlock(i == 0 ? given : f.name, f);
    if (!f.isRoot) {
      s += "backing file: " + f.parentName + " (actual path: " + ResolvedParent(chain, i) + ")\n";
      s += Format("parent generation: %u\n", f.parentGeneration);
    }
  }
  return s;
}

std::string DiskTool_InfoJson(const std::string& given, const std::vector<COWDiskFileInfo>& chain) {
  JsonWriter j;
  for (size_t i = 0; i < chain.size(); ++i) {
    InfoFields(j, i == 0 ? given : chain[i].name, chain[i]);
    if (!chain[i].isRoot) j.Name("full-backing-filename", ResolvedParent(chain, i));
    // Only the first object is kept open, so the chain is flat rather than nested: three files
    // give {first, "backing-chain": [{second}, {third}]}. A disk without a parent gets an empty
    // array.
    if (i == 0) {
      j.Key("backing-chain").BeginArray();
      continue;  // the first object stays open for its chain
    }
    j.EndObject();
  }
  // Closes the array and object that the first file left open. With an empty chain nothing was
  // opened, and closing here would write unmatched brackets.
  if (!chain.empty()) j.EndArray().EndObject();
  return j.str() + "\n";
}

std::string DiskTool_MapText(const std::vector<DiskToolMapEntry>& entries, const std::vector<std::string>& files) {
  std::string s = Format("%-15s %-15s %-15s %s\n", "Offset", "Length", "Mapped to", "File");
  for (const DiskToolMapEntry& e : entries) {
    // Ranges without data are left out of the text, so its offsets can have gaps; DiskTool_MapJson
    // lists them with "zero" true.
    if (!e.data) continue;
    // `depth` indexes `files` unchecked, here and in DiskTool_MapJson, so the caller must pass a
    // name for every depth that occurs in an entry with data. The # flag writes 0x before every
    // value but zero, which prints as a plain 0.
    s += Format("%#-15" PRIx64 " %#-15" PRIx64 " %#-15" PRIx64 " %s\n", e.start, e.length, e.offset,
                files[e.depth].c_str());
  }
  return s;
}

std::string DiskTool_MapJson(const std::vector<DiskToolMapEntry>& entries, const std::vector<std::string>& files) {
  // One range a line, as qemu-img map --output=json writes them.
  std::string s = "[";
  for (const DiskToolMapEntry& e : entries) {
    // A new writer for each range, because JsonWriter puts no line breaks between values; the
    // commas, newlines and outer brackets are added here by hand.
    JsonWriter j;
    j.BeginObject();
    j.Key("start").Number(e.start);
    j.Key("length").Number(e.length);
    j.Key("depth").Number(e.depth);
    j.Key("present").Bool(e.data);
    j.Key("zero").Bool(!e.data);
    j.Key("data").Bool(e.data);
    if (e.data) {
      j.Key("offset").Number(e.offset);
      j.Name("file", files[e.depth]);
    }
    j.EndObject();
    // A size above 1 means that something follows the opening bracket, so only later ranges get a
    // comma. No entries at all give "[]".
    s += (s.size() > 1 ? ",\n" : "") + j.str();
  }
  return s + "]\n";
}

namespace {

bool HeldForWriting(const std::vector<DiskToolHolder>& holders) {
  for (const DiskToolHolder& h : holders) {
    if (h.writer) return true;
  }
  return false;
}

// "locked for writing by process 12 (on host h), for reading by process 13"
std::string HoldersText(const std::vector<DiskToolHolder>& holders) {
  std::string s;
  // Writers come first, then readers, each kind in one clause and skipped when it has no holder.
  // Writer 12 with readers 13 and 14 gives "locked for writing by process 12, for reading by
  // processes 13, 14".
  for (bool writer : {true, false}) {
    std::string pids;
    size_t n = 0;
    for (const DiskToolHolder& h : holders) {
      if (h.writer != writer) continue;
      pids += (n++ == 0 ? "" : ", ") + std::to_string(h.pid) + (h.host.empty() ? "" : " on host " + h.host);
    }
    if (n == 0) continue;
    s += s.empty() ? "locked" : ",";
    s += Format(" for %s by process%s ", writer ? "writing" : "reading", n == 1 ? "" : "es") + pids;
  }
  return s;
}

}  // namespace

std::string DiskTool_CheckText(const std::string& given, const std::vector<std::string>& problems,
                               const std::vector<DiskToolHolder>& holders, const DiskToolLeak& leak) {
  std::string s;
  if (!holders.empty()) s += given + ": in use: " + HoldersText(holders) + "\n";
  for (const std::string& p : problems) s += given + ": " + p + "\n";
  // The byte count stays set after a repair, so `repaired` alone chooses between the two messages.
  // A leak is not counted as a problem: a file with nothing else wrong still ends with "no
  // problems found".
  if (leak.bytes != 0 && leak.repaired) {
    s += given + Format(": repaired: cut off the %" PRIu64 " bytes from byte %" PRIu64
                        " on that no table pointed at\n", leak.bytes, leak.from);
  } else if (leak.bytes != 0) {
    s += given + Format(": %" PRIu64 " bytes from byte %" PRIu64
                        " on that no table points at: wasted space, no harm to data (check -r leaks cuts them off)\n",
                        leak.bytes, leak.from);
  }
  // The order decides the verdict. Problems found are reported even while the file is in use;
  // without any, a writer makes the result unreliable, whereas readers alone only add that the
  // file is in use.
  if (!problems.empty()) {
    s += Format("%zu problem%s found\n", problems.size(), problems.size() == 1 ? "" : "s");
  } else if (HeldForWriting(holders)) {
    s += given + ": not checked reliably: the file may change while it is read\n";
  } else if (!holders.empty()) {
    s += given + ": sound as read, while in use\n";
  } else {
    s += given + ": no problems found\n";
  }
  return s;
}

std::string DiskTool_CheckJson(const std::string& given, const std::vector<std::string>& problems,
                               const std::vector<DiskToolHolder>& holders, const DiskToolLeak& leak) {
  JsonWriter j;
  j.BeginObject();
  j.Name("filename", given);
  // Looks at the problems alone: a leak or a holder leaves "clean" true, so a reader has to
  // consult "leaked-bytes" and "in-use" as well.
  j.Key("clean").Bool(problems.empty());
  j.Key("problems").BeginArray();
  for (const std::string& p : problems) j.String(p);
  j.EndArray();
  // The same count goes under one of the two keys and 0 under the other: 65536 bytes cut off give
  // leaked 0 and repaired 65536, and the reverse when they were left in place.
  j.Key("leaked-bytes").Number(leak.repaired ? 0 : leak.bytes);
  j.Key("repaired-bytes").Number(leak.repaired ? leak.bytes : 0);
  j.Key("in-use").Bool(!holders.empty());
  j.Key("holders").BeginArray();
  for (const DiskToolHolder& h : holders) {
    j.BeginObject();
    j.Key("pid").Number(static_cast<uint64_t>(h.pid));
    if (!h.host.empty()) j.Name("host", h.host);
    j.Key("for").String(h.writer ? "writing" : "reading");
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  return j.str() + "\n";
}
