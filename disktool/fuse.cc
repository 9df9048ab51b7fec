// pelnix-disk fuse: opens the disk with the lock its mode needs (as serve
// does), lists its exports (the whole disk and each partition) and shows
// them as the files `disk`, `p1`, `p2`, ... of a FUSE mount, one request
// at a time on the main thread, every read and write through the export's
// byte-range path (export/backend.h), which holds the disk lock.
//
// The files never pass through the page cache (direct_io): the whole disk
// and a partition show the same sectors, and a cached page of one would
// not see a write through the other. fsync and fdatasync are the export's
// flush: answered once every write before it is stable. SEEK_DATA and
// SEEK_HOLE answer from the disk's map, so that copies keep its holes.
//
// The mount ends at fusermount3 -u, at SIGINT, SIGTERM or SIGHUP, or when
// the disk's file is removed (its link count, looked at every second), the
// last two taken by a watcher thread (below). The disk is flushed and closed, its locks given back, before
// the process ends.
#define FUSE_USE_VERSION 35

#include "disktool/fuse.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disklib/disk.h"
#include "disklib/disk_failure.h"
#include "disktool/serve.h"
#include "export/backend.h"
#include "export/export.h"
#include "export/nbd_wire.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

struct FuseFile {
  std::string name;  // "disk", "p1", ...
  std::unique_ptr<Export> ex;
  uint64_t size;
};

struct FuseState {
  std::vector<FuseFile> files;
  bool readOnly = false;
  std::vector<uint8_t> scratch;  // partial sectors; one request at a time
};

FuseState* State() { return static_cast<FuseState*>(fuse_get_context()->private_data); }

FuseFile* Find(const char* path) {
  if (path == nullptr || path[0] != '/') return nullptr;
  for (FuseFile& f : State()->files) {
    if (f.name == path + 1) return &f;
  }
  return nullptr;
}

// The file of an open handle (its index in fh), or of the path.
FuseFile* FileOf(const char* path, const fuse_file_info* fi) {
  FuseState* st = State();
  if (fi != nullptr && fi->fh < st->files.size()) return &st->files[fi->fh];
  return Find(path);
}

// The bytes of the extent no file of the chain stores; what answers
// st_blocks, so that du and copies see the holes.
uint64_t StoredBytes(FuseFile* f) {
  uint64_t at = 0, stored = 0;
  std::vector<BackendStatus> runs;
  while (at < f->size) {
    if (Backend_BlockStatus(f->ex.get(), at, f->size - at, false, &runs) != 0 || runs.empty()) return f->size;
    for (const BackendStatus& r : runs) {
      if ((r.flags & NBD_STATE_HOLE) == 0) stored += r.length;
      at += r.length;
    }
  }
  return stored;
}

int OpGetattr(const char* path, struct stat* sb, fuse_file_info* fi) {
  FuseState* st = State();
  std::memset(sb, 0, sizeof *sb);
  // The files are the user's who mounted them, the only one let in.
  sb->st_uid = fuse_get_context()->uid;
  sb->st_gid = fuse_get_context()->gid;
  if (std::strcmp(path, "/") == 0) {
    sb->st_mode = S_IFDIR | 0755;
    sb->st_nlink = 2;
    return 0;
  }
  FuseFile* f = FileOf(path, fi);
  if (f == nullptr) return -ENOENT;
  sb->st_mode = S_IFREG | (st->readOnly ? 0444 : 0644);
  sb->st_nlink = 1;
  sb->st_size = static_cast<off_t>(f->size);
  sb->st_blksize = 4096;
  sb->st_blocks = static_cast<blkcnt_t>((StoredBytes(f) + 511) / 512);
  return 0;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const FuseFile& f : State()->files) fill(buf, f.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int OpOpen(const char* path, fuse_file_info* fi) {
  FuseFile* f = Find(path);
  if (f == nullptr) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY && State()->readOnly) return -EROFS;
  fi->fh = static_cast<uint64_t>(f - State()->files.data());
  fi->direct_io = 1;
  return 0;
}

// The answer of a failed request: its errno, after the warning the
// session would give.
int Failed(const char* op, int rc, const std::string& why) {
  if (!why.empty()) Backend_WarnFailure(op, why);
  return -rc;
}

int OpRead(const char* path, char* buf, size_t len, off_t off, fuse_file_info* fi) {
  FuseFile* f = FileOf(path, fi);
  if (f == nullptr) return -ENOENT;
  if (off < 0) return -EINVAL;
  const uint64_t at = static_cast<uint64_t>(off);
  if (at >= f->size) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({len, f->size - at, INT32_MAX}));
  std::string why;
  const int rc = Backend_ReadBytes(f->ex.get(), at, n, reinterpret_cast<uint8_t*>(buf), &State()->scratch, &why);
  return rc != 0 ? Failed("read", rc, why) : static_cast<int>(n);
}

int OpWrite(const char* path, const char* buf, size_t len, off_t off, fuse_file_info* fi) {
  FuseFile* f = FileOf(path, fi);
  if (f == nullptr) return -ENOENT;
  if (off < 0) return -EINVAL;
  const uint64_t at = static_cast<uint64_t>(off);
  // A disk does not grow: a write at its end has no room.
  if (at >= f->size) return len == 0 ? 0 : -ENOSPC;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({len, f->size - at, INT32_MAX}));
  std::string why;
  const int rc = Backend_WriteBytes(f->ex.get(), at, n, reinterpret_cast<const uint8_t*>(buf), false,
                                    &State()->scratch, &why);
  return rc != 0 ? Failed("write", rc, why) : static_cast<int>(n);
}

int OpFsync(const char* path, int, fuse_file_info* fi) {
  FuseFile* f = FileOf(path, fi);
  if (f == nullptr) return -ENOENT;
  std::string why;
  const int rc = Backend_Request(f->ex.get(), BackendOp::kFlush, 0, 0, nullptr, &why);
  return rc != 0 ? Failed("flush", rc, why) : 0;
}

// The size is the disk's: a truncate to it changes nothing, any other is
// refused.
int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
  FuseFile* f = FileOf(path, fi);
  if (f == nullptr) return -ENOENT;
  if (State()->readOnly) return -EROFS;
  return static_cast<uint64_t>(size) == f->size ? 0 : -EPERM;
}

// Punching a hole or zeroing a range makes it read as zeros, leaving
// unstored what is unstored; an allocation inside the disk has its room.
int OpFallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
  FuseFile* f = FileOf(path, fi);
  if (f == nullptr) return -ENOENT;
  if (State()->readOnly) return -EROFS;
  if (off < 0 || len <= 0) return -EINVAL;
  const uint64_t at = static_cast<uint64_t>(off), n = static_cast<uint64_t>(len);
  const bool zero = (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0;
  if ((mode & ~(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE)) != 0) return -EOPNOTSUPP;
  if (at >= f->size || n > f->size - at) {
    if (!zero || (mode & FALLOC_FL_KEEP_SIZE) == 0) return -ENOSPC;
  }
  if (!zero || at >= f->size) return 0;
  std::string why;
  const int rc = Backend_Zero(f->ex.get(), at, std::min(n, f->size - at), false, &State()->scratch, &why);
  return rc != 0 ? Failed("write", rc, why) : 0;
}

// SEEK_DATA and SEEK_HOLE from the disk's map; the kernel answers the
// other origins itself.
off_t OpLseek(const char* path, off_t off, int whence, fuse_file_info* fi) {
  FuseFile* f = FileOf(path, fi);
  if (f == nullptr) return -ENOENT;
  if (whence != SEEK_DATA && whence != SEEK_HOLE) return -EINVAL;
  if (off < 0) return -EINVAL;
  uint64_t at = static_cast<uint64_t>(off);
  if (at >= f->size) return -ENXIO;
  const uint32_t want = whence == SEEK_HOLE ? NBD_STATE_HOLE : 0;
  std::vector<BackendStatus> runs;
  while (at < f->size) {
    if (Backend_BlockStatus(f->ex.get(), at, f->size - at, false, &runs) != 0 || runs.empty()) break;
    for (const BackendStatus& r : runs) {
      if ((r.flags & NBD_STATE_HOLE) == want) return static_cast<off_t>(at);
      at += r.length;
    }
  }
  // The end of the file is a hole; beyond the last data there is none.
  return whence == SEEK_HOLE ? static_cast<off_t>(f->size) : -ENXIO;
}

int OpStatfs(const char*, struct statvfs* sv) {
  std::memset(sv, 0, sizeof *sv);
  sv->f_bsize = sv->f_frsize = 512;
  sv->f_namemax = 255;
  return 0;
}

void* OpInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->use_ino = 0;
  cfg->attr_timeout = 1;
  cfg->entry_timeout = 1;
  return fuse_get_context()->private_data;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = OpGetattr;
  ops.readdir = OpReaddir;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.fsync = OpFsync;
  ops.truncate = OpTruncate;
  ops.fallocate = OpFallocate;
  ops.lseek = OpLseek;
  ops.statfs = OpStatfs;
  ops.init = OpInit;
  return ops;
}

// Ends the request loop at a termination signal or once the disk's file
// has no name left. The termination signals are blocked in every thread
// (from the start, before any thread is made) and taken here; the loop is
// told by fuse_session_exit, and woken from its read of /dev/fuse by
// SIGUSR1, which only the main thread takes, its handler doing nothing but
// interrupting the read. The wake is sent again each tick until the loop
// ended, for one that came between the loop's look at the flag and its read.
class Watcher {
 public:
  Watcher(UniqueFd fd, fuse_session* se, const sigset_t& ends) : fd_(std::move(fd)), se_(se), ends_(ends) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
 private:
  void Run() {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    g_sys.pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    bool ending = false;
    for (int tick = 0; !stop_; ++tick) {
      const timespec wait{0, kTickNs};
      const int sig = g_sys.sigtimedwait(&ends_, nullptr, &wait);
      struct stat sb {};
      const bool gone = tick % kTicksPerLook == 0 && (g_sys.fstat(fd_.get(), &sb) != 0 || sb.st_nlink == 0);
      if (sig > 0 || gone) ending = true;
      if (!ending) continue;
      fuse_session_exit(se_);
      (void)g_sys.kill(g_sys.getpid(), SIGUSR1);
    }
  }

  static constexpr long kTickNs = 100 * 1000 * 1000;
  static constexpr int kTicksPerLook = 10;  // the file once a second
  UniqueFd fd_;
  fuse_session* se_;
  sigset_t ends_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Interrupted(int) {}

struct FuseDeleter {
  void operator()(struct fuse* f) const { fuse_destroy(f); }
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "pelnix-disk: %s\n", what.c_str());
  return 1;
}

}  // namespace

int DiskTool_Fuse(const DiskToolOptions& opts) {
  const std::string& diskName = opts.args[0];
  const std::string& mountpoint = opts.args[1];
  // Blocked in every thread from here on; the watcher takes them.
  sigset_t ends;
  sigemptyset(&ends);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ends, sig);
  g_sys.pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  int readyFd = -1;
  if (!opts.serve.foreground) {
    int status = 0;
    if (!DiskTool_Background(&readyFd, &status)) return status;
  }

  // Failures of the disk's files fail the request that met them; the
  // console is never asked while serving.
  Disk_SetFailurePolicy(Disk_FailGiveUp);
  UniqueFd watched(g_sys.open(diskName.c_str(), O_PATH | O_CLOEXEC, 0));
  const int watchErr = errno;
  DiskHandle* disk = DiskTool_OpenServedDisk(opts);
  if (disk == nullptr) {
    if (Msg_HasPending()) Msg_PostPending(MSG_ERROR);
    return 1;
  }
  if (!watched.valid()) {
    disk->close(disk);
    return Fail(diskName + ": cannot watch the file: " + std::strerror(watchErr));
  }

  // The exports share the disk and one lock, so that it serves one call at
  // a time whichever file asks.
  std::mutex diskLock;
  FuseState state;
  state.readOnly = opts.serve.readOnly || disk->write == nullptr;
  for (const ConnectionExport& e : DiskTool_ServedExports(disk)) {
    FuseFile f;
    f.name = e.name.empty() ? "disk" : "p" + e.name;
    f.size = uint64_t{e.extent.count} * DISK_SECTOR_SIZE;
    f.ex = std::make_unique<Export>(disk, e.extent, state.readOnly, ExportSettings{}, &diskLock);
    state.files.push_back(std::move(f));
  }

  std::string fsname = "fsname=pelnix-disk:";
  for (char c : diskName) {
    if (c == ',' || c == '\\') fsname += '\\';
    fsname += c;
  }
  std::vector<std::string> words = {"pelnix-disk", "-o", fsname, "-o", "subtype=pelnix-disk",
                                    "-o", "default_permissions"};
  if (state.readOnly) words.insert(words.end(), {"-o", "ro"});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations ops = Operations();
  int status = 0;
  {
    std::unique_ptr<struct fuse, FuseDeleter> fs(fuse_new(&args, &ops, sizeof ops, &state));
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
      status = Fail("cannot set up the FUSE file system");
    } else if (fuse_mount(fs.get(), mountpoint.c_str()) != 0) {
      status = Fail("cannot mount on " + mountpoint);
    } else {
      // No SA_RESTART: the wake interrupts the loop's read.
      struct sigaction wake {};
      wake.sa_handler = Interrupted;
      sigemptyset(&wake.sa_mask);
      if (g_sys.sigaction(SIGUSR1, &wake, nullptr) != 0) {
        status = Fail(std::string("cannot set the signal handler: ") + std::strerror(errno));
      } else {
        Watcher watcher(std::move(watched), fuse_get_session(fs.get()), ends);
        DiskTool_BackgroundReady(readyFd);
        const int rc = fuse_loop(fs.get());
        if (rc < 0) status = Fail(std::string("the FUSE session failed: ") + std::strerror(-rc));
      }
      fuse_unmount(fs.get());
    }
  }
  state.files.clear();
  const int flushed = Disk_Flush(disk);
  disk->close(disk);
  if (flushed != 0) return Fail(std::string("cannot make the disk's writes stable: ") + std::strerror(flushed));
  return status;
}
