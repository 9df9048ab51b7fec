/*
 * Simulates a power cut for chosen files by routing the file calls in g_sys through static hooks.
 * Open ties a descriptor to a per-file record; Pwrite and Splice pass the data on and note what
 * each touched sector then holds; a sync turns the newest contents into the stable image. Once the
 * power is cut, writes and syncs on those files claim success but do nothing, until Restore
 * rewrites each changed file as a random mix of stable and unsynced sectors. The hooks share one
 * active object and its mutex. FlushedModel separately judges a disk image against the writes and
 * flushes a test reported.
 */
#include "tests/support/power_loss.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

namespace {

// The unit that survives or is lost as a whole; sectors are not torn.
constexpr uint64_t kSector = 512;

// Calls made through this table do not go through the g_sys slots, so the layer's own I/O is
// neither counted nor recorded.
const SyscallTable& Real() { return Syscall_Defaults(); }

// Goes on after short reads. At an early end of file or an error it returns the bytes it has, so
// the result may be shorter than `length`.
std::string ReadWhole(int fd, uint64_t length) {
  std::string bytes(length, '\0');
  for (uint64_t at = 0; at < length;) {
    ssize_t n = Real().pread(fd, bytes.data() + at, length - at, static_cast<off_t>(at));
    if (n <= 0) {
      bytes.resize(at);
      break;
    }
    at += static_cast<uint64_t>(n);
  }
  return bytes;
}

}  // namespace

// The hooks are plain functions without an object argument and find their instance here.
PowerLossFiles* PowerLossFiles::active_ = nullptr;

PowerLossFiles::PowerLossFiles(std::vector<std::string> paths, uint32_t seed)
    : paths_(std::move(paths)),
      rng_(seed),
      open_(g_sys.open, Open),
      close_(g_sys.close, Close),
      pwrite_(g_sys.pwrite, Pwrite),
      write_(g_sys.write, Write),
      fsync_(g_sys.fsync, Fsync),
      fdatasync_(g_sys.fdatasync, Fdatasync),
      ftruncate_(g_sys.ftruncate, Ftruncate),
      fallocate_(g_sys.fallocate, Fallocate),
      splice_(g_sys.splice, Splice),
      copyFileRange_(g_sys.copy_file_range, CopyFileRange),
      syncFileRange_(g_sys.sync_file_range, SyncFileRange) {
  EXPECT_EQ(active_, nullptr) << "one PowerLossFiles at a time";
  active_ = this;
}

PowerLossFiles::~PowerLossFiles() { active_ = nullptr; }

void PowerLossFiles::Cut() { cut_ = true; }

PowerLossFiles::File* PowerLossFiles::Tracked(int fd) {
  auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : it->second;
}

bool PowerLossFiles::Admit(File*) {
  ++calls_;
  // The call that reaches cutAt_ is itself dropped: with cutAt_ 3, calls 1 and 2 take effect and
  // the third does not. 0 means no automatic cut. Syncs count as calls too, and Restore does not
  // reset calls_.
  if (!cut_ && cutAt_ != 0 && calls_ >= cutAt_) Cut();
  return !cut_;
}

// Must run after the write, as it reads the sectors back from the file; `fd` therefore has to be
// open for reading as well.
void PowerLossFiles::Recorded(File* f, int fd, off_t offset, size_t bytes) {
  const uint64_t begin = static_cast<uint64_t>(offset);
  const uint64_t end = begin + bytes;
  f->length = std::max(f->length, end);
  // The whole sectors the write touched, as they are now.
  const uint64_t first = begin / kSector;
  // A byte offset, while `first` is a sector number. For 100 bytes at 1000 in a 4096-byte file,
  // `first` is 1 and `last` is 1536, so sectors 1 and 2 are read. The cap at the file's length can
  // leave the final sector shorter than 512 bytes.
  const uint64_t last = std::min<uint64_t>((end + kSector - 1) / kSector * kSector, f->length);
  std::string now(last - first * kSector, '\0');
  ssize_t n = Real().pread(fd, now.data(), now.size(), static_cast<off_t>(first * kSector));
  now.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (uint64_t at = 0; at < now.size(); at += kSector) {
    // Versions are kept oldest to newest; Synced relies on the last one being current.
    f->versions[first + at / kSector].push_back(now.substr(at, kSector));
  }
}

void PowerLossFiles::Synced(File* f) {
  ++syncs_;
  // Grows the image first, so that ranges skipped by writes read as zeros and the sectors below
  // have a place to go.
  f->stable.resize(f->length, '\0');
  for (const auto& [s, versions] : f->versions) {
    const std::string& last = versions.back();
    if (s * kSector < f->stable.size()) {
      f->stable.replace(s * kSector, std::min<uint64_t>(last.size(), f->stable.size() - s * kSector), last);
    }
  }
  // Synced sectors can no longer be lost, so Restore must not find older choices for them.
  f->versions.clear();
}

// Requires a tracked descriptor, since the lookup is dereferenced. It marks the test as failed,
// but the hooks still carry out the call.
void PowerLossFiles::Unmodelled(const char* call, int fd) {
  ADD_FAILURE() << call << " on " << Tracked(fd)->path << " is not modelled by the power-loss layer";
}

void PowerLossFiles::Restore() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Cut();
  for (auto& [key, owned] : files_) {
    File& f = *owned;
    const uint64_t stableLength = f.stable.size();
    // Nothing is at risk in this file, so it is not rewritten.
    if (f.versions.empty() && f.length == stableLength) continue;
    // Each changed sector: its stable contents (0) or one of its versions;
    // all, none and a uniform mix each as often.
    std::map<uint64_t, size_t> pick;
    // Where the furthest surviving byte ends; the second length choice below uses it.
    uint64_t survivingEnd = stableLength;
    for (const auto& [s, versions] : f.versions) {
      const size_t n = versions.size();
      // k is 0 for the stable contents, otherwise it selects versions[k - 1]. With two versions,
      // the two draws together give 0 and 2 about 4/9 each and 1 about 1/9.
      size_t k = 0;
      switch (rng_() % 3) {
        case 0: k = 0; break;
        case 1: k = n; break;
        default: k = static_cast<size_t>(rng_() % (n + 1)); break;
      }
      pick[s] = k;
      if (k != 0) survivingEnd = std::max<uint64_t>(survivingEnd, s * kSector + versions[k - 1].size());
    }
    uint64_t length = f.length;
    switch (rng_() % 3) {
      case 0: break;  // the length at the cut
      case 1: length = std::min(survivingEnd, f.length); break;
      default:
        // Grows the stable length by a random number of whole sectors. With 1024 stable and 2560
        // at the cut, the outcomes are 1024, 1536, 2048 and 2560.
        if (f.length > stableLength) length = stableLength + rng_() % ((f.length - stableLength) / kSector + 1) * kSector;
        break;
    }
    // A synced length may not shrink, and the file cannot be longer than it was at the cut.
    length = std::max(std::min(length, f.length), stableLength);
    std::string image = f.stable;
    // Added space is zero-filled, so a new sector whose writes were lost reads as zeros.
    image.resize(std::max<uint64_t>(length, image.size()), '\0');
    for (const auto& [s, k] : pick) {
      // A version picked beyond the chosen length is lost together with the tail.
      if (k == 0 || s * kSector >= length) continue;
      const std::string& v = f.versions.at(s)[k - 1];
      image.replace(s * kSector, std::min<uint64_t>(v.size(), length - s * kSector), v.substr(0, length - s * kSector));
    }
    image.resize(length);
    // Rewrites the file in place. The inode stays the same, so open descriptors and the files_ key
    // still refer to it.
    int fd = Real().open(f.path.c_str(), O_WRONLY | O_TRUNC, 0);
    ASSERT_GE(fd, 0) << f.path;
    for (uint64_t at = 0; at < image.size();) {
      ssize_t n = Real().pwrite(fd, image.data() + at, image.size() - at, static_cast<off_t>(at));
      ASSERT_GT(n, 0) << f.path;
      at += static_cast<uint64_t>(n);
    }
    Real().close(fd);
    // What survived becomes the new stable state, from which a further cut starts.
    f.stable = image;
    f.length = length;
    f.versions.clear();
  }
  // Calls take effect again; another automatic cut needs a new cutAt_.
  cut_ = false;
  cutAt_ = 0;
}

int PowerLossFiles::Open(const char* path, int flags, mode_t mode) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  const int fd = self->open_.saved()(path, flags, mode);
  // The path is compared as text, so a different spelling of a listed file is not tracked.
  if (fd < 0 || std::find(self->paths_.begin(), self->paths_.end(), path) == self->paths_.end()) return fd;
  struct stat sb;
  if (Real().fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return fd;
  // Keyed by device and inode, so repeated opens, or two listed names of one file, share one
  // history.
  auto& owned = self->files_[{sb.st_dev, sb.st_ino}];
  if (owned == nullptr) {
    owned = std::make_unique<File>();
    owned->path = path;
    // What the file holds at its first tracked open counts as stable. This is read after the open,
    // so O_TRUNC on that first open gives an empty image.
    owned->stable = ReadWhole(fd, static_cast<uint64_t>(sb.st_size));
    owned->length = owned->stable.size();
  } else if ((flags & O_TRUNC) != 0 && !self->cut_) {
    ADD_FAILURE() << "truncating open of " << path << " is not modelled by the power-loss layer";
  }
  self->fds_[fd] = owned.get();
  return fd;
}

int PowerLossFiles::Close(int fd) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  // Forgotten before the close, because the system may hand the number out again for an unrelated
  // file.
  self->fds_.erase(fd);
  return self->close_.saved()(fd);
}

ssize_t PowerLossFiles::Pwrite(int fd, const void* buf, size_t count, off_t offset) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  File* f = self->Tracked(fd);
  if (f == nullptr) return self->pwrite_.saved()(fd, buf, count, offset);
  // After the cut the caller is told that everything was written, as a program cannot notice the
  // loss itself.
  if (!self->Admit(f)) return static_cast<ssize_t>(count);
  const ssize_t n = self->pwrite_.saved()(fd, buf, count, offset);
  // Records the count actually written, so a short write does not mark bytes that never arrived.
  if (n > 0) self->Recorded(f, fd, offset, static_cast<size_t>(n));
  return n;
}

ssize_t PowerLossFiles::Write(int fd, const void* buf, size_t count) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  if (self->Tracked(fd) != nullptr) self->Unmodelled("write", fd);
  return self->write_.saved()(fd, buf, count);
}

int PowerLossFiles::Sync(int fd, int (*untracked)(int)) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  File* f = Tracked(fd);
  if (f == nullptr) return untracked(fd);
  // A tracked file is synced only in the model; no real sync is issued. After the cut the answer
  // is still 0, but the stable image stays as it was.
  if (Admit(f)) Synced(f);
  return 0;
}

int PowerLossFiles::Fsync(int fd) { return active_->Sync(fd, active_->fsync_.saved()); }

int PowerLossFiles::Fdatasync(int fd) { return active_->Sync(fd, active_->fdatasync_.saved()); }

int PowerLossFiles::Ftruncate(int fd, off_t length) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  if (self->Tracked(fd) != nullptr) self->Unmodelled("ftruncate", fd);
  return self->ftruncate_.saved()(fd, length);
}

int PowerLossFiles::Fallocate(int fd, off_t offset, off_t length) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  if (self->Tracked(fd) != nullptr) self->Unmodelled("fallocate", fd);
  return self->fallocate_.saved()(fd, offset, length);
}

ssize_t PowerLossFiles::Splice(int infd, off_t* inoff, int outfd, off_t* outoff, size_t count, unsigned int flags) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  File* f = self->Tracked(outfd);
  if (f == nullptr) return self->splice_.saved()(infd, inoff, outfd, outoff, count, flags);
  if (outoff == nullptr) {
    self->Unmodelled("splice without an offset", outfd);
    return self->splice_.saved()(infd, inoff, outfd, outoff, count, flags);
  }
  if (!self->Admit(f)) {
    // Dropped: the bytes leave the pipe all the same.
    std::vector<char> sink(count);
    const ssize_t n = Real().read(infd, sink.data(), count);
    if (n > 0) *outoff += n;
    return n;
  }
  // Saved beforehand, because splice advances *outoff past the bytes it moved.
  const off_t at = *outoff;
  const ssize_t n = self->splice_.saved()(infd, inoff, outfd, outoff, count, flags);
  if (n > 0) self->Recorded(f, outfd, at, static_cast<size_t>(n));
  return n;
}

ssize_t PowerLossFiles::CopyFileRange(int infd, off_t* inoff, int outfd, off_t* outoff, size_t count,
                                      unsigned int flags) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  if (self->Tracked(outfd) != nullptr) self->Unmodelled("copy_file_range", outfd);
  return self->copyFileRange_.saved()(infd, inoff, outfd, outoff, count, flags);
}

int PowerLossFiles::SyncFileRange(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  PowerLossFiles* self = active_;
  std::lock_guard<std::recursive_mutex> lock(self->mu_);
  // Writeback started or awaited makes nothing stable: no cache flush.
  if (self->Tracked(fd) != nullptr && self->cut_) return 0;
  return self->syncFileRange_.saved()(fd, offset, nbytes, flags);
}

// `first` is a sector number: 1024 bytes at 10 add one version each to sectors 10 and 11.
void FlushedModel::Wrote(uint32_t first, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size(); at += kSector) {
    since_[first + static_cast<uint32_t>(at / kSector)].push_back(bytes.substr(at, kSector));
  }
}

void FlushedModel::Flushed() {
  // Only the newest contents count after a flush. The sectors must lie within the image that
  // flushed_ already holds.
  for (const auto& [s, contents] : since_) flushed_.replace(size_t{s} * kSector, kSector, contents.back());
  since_.clear();
}

uint32_t FlushedModel::Unexplained(const std::string& got, uint32_t* zeros) const {
  uint32_t bad = 0;
  *zeros = 0;
  // An image of the wrong size cannot be matched sector by sector, so all sectors count as
  // unexplained and *zeros stays 0.
  if (got.size() != flushed_.size()) return static_cast<uint32_t>(flushed_.size() / kSector);
  for (size_t at = 0; at < got.size(); at += kSector) {
    const std::string_view sector(got.data() + at, kSector);
    if (sector == std::string_view(flushed_).substr(at, kSector)) continue;
    auto it = since_.find(static_cast<uint32_t>(at / kSector));
    // Without a flush any version written since may be the one that landed, not just the newest.
    if (it != since_.end() && std::find(it->second.begin(), it->second.end(), sector) != it->second.end()) continue;
    ++bad;
    // Counts a subset of `bad`: a zero sector that was flushed or written as zeros has already
    // been accepted above.
    if (sector.find_first_not_of('\0') == std::string_view::npos) ++*zeros;
  }
  return bad;
}

}  // namespace testsupport
