// COW disk files made directly from bytes; see cow_builder.h.
#include "tests/support/cow_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Builds a COW disk file from stored grains, and reads one back from its own tables. Store and
// StoreFilled only gather grains by number and note the order of first use; no grain has a file
// position until Emit assigns them in that order. Emit hands each part with its byte offset to a
// sink, which Build points at a string and WriteTo at a file, so the two give the same bytes.
// ReadCowImage recovers the table and grain maps from the bytes alone, and CowChainContents uses
// those maps to resolve disk sectors through a chain of files.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the builder writes host-order words");

namespace testsupport {

namespace {

constexpr uint32_t kSector = DISK_SECTOR_SIZE;
constexpr uint32_t kRootDirOffset = 4;
constexpr uint64_t kAlignMarkOffset = 2032;

uint32_t RootDirSectors(uint32_t rootEntries) { return (rootEntries * 4 + kSector - 1) / kSector; }

}  // namespace

COWDiskHeader CowImage::Header() const {
  COWDiskHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

void CowImage::SetHeader(const COWDiskHeader& header) { std::memcpy(bytes.data(), &header, sizeof header); }

uint32_t CowImage::Get32(size_t byteOffset) const {
  uint32_t v;
  std::memcpy(&v, bytes.data() + byteOffset, 4);
  return v;
}

void CowImage::Put32(size_t byteOffset, uint32_t value) { std::memcpy(bytes.data() + byteOffset, &value, 4); }

size_t CowImage::RootEntryOffset(uint32_t rootEntry) const {
  return size_t{rootDirOffset} * kSector + size_t{rootEntry} * 4;
}

// The lookup goes through the table map filled by Emit or ReadCowImage, not through the bytes, so
// it still finds the entry after a test has overwritten the root directory. A sector whose table
// is not stored makes at() throw std::out_of_range.
size_t CowImage::GrainEntryOffset(uint32_t sector) const {
  uint32_t grain = sector / grainSize;
  uint32_t table = tables.at(grain / COWDISK_GT_ENTRIES);
  return size_t{table} * kSector + size_t{grain % COWDISK_GT_ENTRIES} * 4;
}

// With grains of 32 sectors, disk sector 40 is sector 8 of grain 1; if that grain lies at file
// sector 64, the answer is 72.
uint32_t CowImage::FileSectorOf(uint32_t sector) const {
  return grains.at(sector / grainSize) + sector % grainSize;
}

void CowImage::WriteTo(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

CowBuilder::CowBuilder(uint32_t capacity, uint32_t grainSize) : capacity_(capacity), grainSize_(grainSize) {
  uint64_t range = uint64_t{grainSize} * COWDISK_GT_ENTRIES;
  // Rounds up, so a partly used last range still gets a root entry. The sum is 64-bit and cannot
  // wrap, and a grain size of 0 gives no entries instead of a division by zero.
  rootEntries_ = grainSize == 0 ? 0 : static_cast<uint32_t>((range + capacity - 1) / range);
}

CowBuilder CowBuilder::Root(uint32_t cylinders, uint32_t heads, uint32_t sectors, uint32_t grainSize) {
  CowBuilder b(cylinders * heads * sectors, grainSize);
  b.flags_ = COWDISK_FLAG_ROOT;
  b.cylinders_ = cylinders;
  b.heads_ = heads;
  b.sectors_ = sectors;
  return b;
}

CowBuilder CowBuilder::Child(const std::string& parentName, uint32_t capacity, uint32_t parentGeneration,
                             uint32_t grainSize) {
  if (parentName.size() >= sizeof(COWDiskHeader{}.u.parentFileName)) {
    throw std::invalid_argument("parent name too long");
  }
  CowBuilder b(capacity, grainSize);
  b.parentName_ = parentName;
  b.parentGeneration_ = parentGeneration;
  return b;
}

CowBuilder& CowBuilder::SetGeneration(uint32_t generation) {
  generation_ = generation;
  return *this;
}

CowBuilder& CowBuilder::SetReserve(uint32_t sectors) {
  reserve_ = sectors;
  return *this;
}

CowBuilder& CowBuilder::SetTexts(const std::string& diskName, const std::string& description) {
  diskName_ = diskName.substr(0, 59);
  description_ = description.substr(0, 511);
  return *this;
}

CowBuilder& CowBuilder::SetPlacement(uint32_t unit) {
  if (unit == 0 || (unit & (unit - 1)) != 0) throw std::invalid_argument("placement unit not a power of two");
  placement_ = unit;
  return *this;
}

CowBuilder& CowBuilder::SetAlignMark(uint32_t unit) {
  marked_ = true;
  markUnit_ = unit;
  return *this;
}

CowBuilder::Grain& CowBuilder::GrainFor(uint32_t grainNumber) {
  // The limit is the range of the root directory, which is whole tables, so grains past the
  // capacity but inside the last table are accepted.
  if (grainNumber / COWDISK_GT_ENTRIES >= rootEntries_) {
    throw std::invalid_argument("grain beyond the root directory's range");
  }
  auto [it, added] = grains_.try_emplace(grainNumber);
  // A number is added just once, when the grain is new, so grains_ and order_ hold the same set
  // and storing again keeps the grain's place in the file.
  if (added) order_.push_back(grainNumber);
  return it->second;
}

CowBuilder& CowBuilder::Store(uint32_t sector, const std::string& bytes) {
  const size_t grainBytes = size_t{grainSize_} * kSector;
  uint64_t pos = uint64_t{sector} * kSector;  // byte position on the disk
  size_t done = 0;
  while (done < bytes.size()) {
    Grain& grain = GrainFor(static_cast<uint32_t>(pos / grainBytes));
    // A grain made by a filler is turned into real bytes before it is partly overwritten, so the
    // filler's other bytes survive. From here on the grain has bytes and no filler.
    if (grain.bytes.empty()) {
      grain.bytes.assign(grainBytes, '\0');
      if (grain.fill)
        (*grain.fill)(static_cast<uint32_t>(pos / grainBytes) * grainSize_,
                      reinterpret_cast<uint8_t*>(grain.bytes.data()));
      grain.fill.reset();
    }
    size_t at = pos % grainBytes;
    // Limits each copy to the current grain: with 32-sector grains, 1024 bytes at sector 31 put
    // 512 bytes at the end of grain 0 and 512 at the start of grain 1.
    size_t n = std::min(bytes.size() - done, grainBytes - at);
    std::memcpy(grain.bytes.data() + at, bytes.data() + done, n);
    done += n;
    pos += n;
  }
  return *this;
}

CowBuilder& CowBuilder::StoreFilled(uint32_t sector, uint32_t grains, CowGrainFiller fill) {
  // One filler is shared by all the grains of the call and runs again in each Emit, so it must
  // give the same bytes each time for Build and WriteTo to agree.
  auto shared = std::make_shared<const CowGrainFiller>(std::move(fill));
  for (uint32_t i = 0; i < grains; ++i) {
    Grain& grain = GrainFor(sector / grainSize_ + i);
    grain.bytes.clear();
    grain.fill = shared;
  }
  return *this;
}

COWDiskHeader CowBuilder::MakeHeader() const {
  COWDiskHeader h;
  std::memset(&h, 0, sizeof h);
  h.magic = COWDISK_MAGIC;
  h.version = COWDISK_VERSION;
  h.flags = flags_;
  h.capacity = capacity_;
  h.grainSize = grainSize_;
  h.rootDirOffset = kRootDirOffset;
  h.rootEntries = rootEntries_;
  h.nextFreeSector = kRootDirOffset + RootDirSectors(rootEntries_) + reserve_;
  if (flags_ & COWDISK_FLAG_ROOT) {
    h.u.root.cylinders = cylinders_;
    h.u.root.heads = heads_;
    h.u.root.sectors = sectors_;
  } else {
    std::memcpy(h.u.parentFileName, parentName_.data(), parentName_.size());
  }
  h.parentGeneration = parentGeneration_;
  h.generation = generation_;
  std::memcpy(h.diskName, diskName_.data(), diskName_.size());
  std::memcpy(h.description, description_.data(), description_.size());
  return h;
}

uint64_t CowBuilder::Emit(const Sink& sink, CowImage* layout) const {
  layout->grainSize = grainSize_;
  layout->rootDirOffset = kRootDirOffset;
  uint32_t next = kRootDirOffset + RootDirSectors(rootEntries_) + reserve_;
  std::vector<uint32_t> rootDir(rootEntries_, 0);
  std::map<uint32_t, std::vector<uint32_t>> tables;
  // Rounds up to a multiple of the placement unit: with unit 8, sector 21 becomes 24 and 24 stays.
  auto place = [this](uint32_t at) { return (at + placement_ - 1) / placement_ * placement_; };
  // Place everything first, so the tables can be emitted whole.
  for (uint32_t grain : order_) {
    uint32_t r = grain / COWDISK_GT_ENTRIES;
    if (rootDir[r] == 0) {
      next = place(next);
      rootDir[r] = next;
      layout->tables[r] = next;
      tables[r].assign(COWDISK_GT_ENTRIES, 0);
      next += COWDISK_GT_SECTORS;
    }
    next = place(next);
    tables[r][grain % COWDISK_GT_ENTRIES] = next;
    layout->grains[grain] = next;
    next += grainSize_;
  }
  COWDiskHeader h = MakeHeader();
  sink(0, &h, sizeof h);
  // Goes after the header, so the mark overrides whatever the header struct has at these bytes.
  // Its 12 bytes end at 2044, short of the root directory at 2048.
  if (marked_) {
    char mark[12] = {'A', 'L', 'I', 'G', 'N', 'E', 'D', '\0'};
    std::memcpy(mark + 8, &markUnit_, 4);
    sink(kAlignMarkOffset, mark, sizeof mark);
  }
  sink(uint64_t{kRootDirOffset} * kSector, rootDir.data(), rootDir.size() * 4);
  for (const auto& [r, entries] : tables)
    sink(uint64_t{rootDir[r]} * kSector, entries.data(), entries.size() * 4);
  // One buffer serves all filled grains and is not cleared between them, so a filler has to write
  // its whole grain.
  std::vector<uint8_t> filled(size_t{grainSize_} * kSector);
  for (const auto& [number, grain] : grains_) {
    const void* data = grain.bytes.data();
    if (grain.fill) {
      (*grain.fill)(number * grainSize_, filled.data());
      data = filled.data();
    }
    sink(uint64_t{layout->grains[number]} * kSector, data, filled.size());
  }
  return uint64_t{next} * kSector;
}

CowImage CowBuilder::Build() const {
  CowImage image;
  uint64_t length = Emit(
      [&](uint64_t offset, const void* data, size_t size) {
        // Parts do not arrive in file order, since grains come by number and not by place, so the
        // string grows only when a part ends beyond it.
        if (image.bytes.size() < offset + size) image.bytes.resize(offset + size, '\0');
        std::memcpy(image.bytes.data() + offset, data, size);
      },
      &image);
  image.bytes.resize(length, '\0');
  return image;
}

void CowBuilder::WriteTo(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  bool ok = true;
  CowImage layout;
  uint64_t length = Emit(
      [&](uint64_t offset, const void* data, size_t size) {
        ok = ok && ::pwrite(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
      },
      &layout);
  // Sets the full length, since a reserve at the end of the file is never written through the
  // sink.
  ok = ok && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

CowImage ReadCowImage(std::string bytes) {
  CowImage image;
  if (bytes.size() < sizeof(COWDiskHeader)) throw std::invalid_argument("shorter than a header");
  image.bytes = std::move(bytes);
  const COWDiskHeader h = image.Header();
  image.grainSize = h.grainSize;
  image.rootDirOffset = h.rootDirOffset;
  auto word = [&](uint64_t byte) {
    // The sum is taken in 64 bits, so sector numbers near the 32-bit limit cannot wrap past the
    // test. Only tables are checked here; CowChainContents checks a grain's place when it copies
    // it.
    if (byte + 4 > image.bytes.size()) throw std::invalid_argument("a table lies past the end of the file");
    return image.Get32(static_cast<size_t>(byte));
  };
  for (uint32_t r = 0; r < h.rootEntries; ++r) {
    const uint32_t table = word(uint64_t{h.rootDirOffset} * kSector + uint64_t{r} * 4);
    if (table == 0) continue;
    image.tables[r] = table;
    for (uint32_t i = 0; i < COWDISK_GT_ENTRIES; ++i) {
      const uint32_t grain = word(uint64_t{table} * kSector + uint64_t{i} * 4);
      if (grain != 0) image.grains[r * COWDISK_GT_ENTRIES + i] = grain;
    }
  }
  return image;
}

std::string CowChainContents(const std::vector<std::string>& chain, uint32_t capacity) {
  std::vector<CowImage> images;
  for (const std::string& bytes : chain) images.push_back(ReadCowImage(bytes));
  std::string disk(size_t{capacity} * kSector, '\0');
  for (size_t s = 0; s < capacity;) {
    // Up to the next grain boundary of any file looked at: a file above
    // may store the next grain of its own size.
    size_t step = capacity - s;
    for (const CowImage& image : images) {
      const uint32_t g = image.grainSize;
      if (g == 0) throw std::invalid_argument("grain size 0");
      auto at = image.grains.find(static_cast<uint32_t>(s / g));
      // A file that does not store the grain still shortens the step. With a top file of 16-sector
      // grains over one of 32, a copy from the lower file at sector 32 takes 16 sectors, then the
      // top file is asked again at 48.
      step = std::min<size_t>(step, g - s % g);
      if (at == image.grains.end()) continue;
      const size_t n = std::min<size_t>(step, capacity - s);
      const size_t from = (size_t{at->second} + s % g) * kSector;
      if (from + n * kSector > image.bytes.size()) throw std::invalid_argument("a grain lies past the end of the file");
      disk.replace(s * kSector, n * kSector, image.bytes, from, n * kSector);
      break;
    }
    s += step;
  }
  return disk;
}

void FillPattern(uint8_t tag, uint32_t first, uint32_t count, uint8_t* out) {
  for (uint32_t s = 0; s < count; ++s) {
    for (uint32_t w = 0; w < kSector / 4; ++w) {
      // With tag 1, word 3 of sector 2 is 0x01000000 ^ (2 * 128 + 3), which is 0x01000103.
      uint32_t v = (uint32_t{tag} << 24) ^ ((first + s) * 128u + w);
      std::memcpy(out + size_t{s} * kSector + w * 4, &v, 4);
    }
  }
}

std::string PatternSectors(uint8_t tag, uint32_t first, uint32_t count) {
  std::string bytes(size_t{count} * kSector, '\0');
  FillPattern(tag, first, count, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

}  // namespace testsupport
