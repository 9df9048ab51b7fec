// Fuzzes the lock protocol with lock files written by others. The input's
// first byte picks the operation (bit 0: reader, else writer; bit 1: a
// remote file, lines with host names) and which of the four files exist
// (bits 2 to 5: B.WRITELOCK, B.READLOCK, B.MULTILOCK, B.TMP); the rest
// holds their contents, separated by lines "@@". Whatever the files say, a
// lock and its unlock must end with one of their results, leave no guard,
// temporary or B.TMP of this process, and, when they succeed, put this
// process's line where it belongs and take it out again.
#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "fuzz/quiet_front_end.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

// The guard's retries would wait half a second for every held guard.
int NoSleep(const struct timespec*, struct timespec*) { return 0; }

char g_dir[] = "/tmp/pelnix-fuzz-lock.XXXXXX";
const char* const kSuffixes[] = {".WRITELOCK", ".READLOCK", ".MULTILOCK", ".TMP"};

std::string Path(const std::string& name) { return std::string(g_dir) + "/" + name; }

void RemoveAll() {
  if (DIR* d = opendir(g_dir)) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink(Path(e->d_name).c_str());
    }
    closedir(d);
  }
}

void RemoveDir() {
  RemoveAll();
  rmdir(g_dir);
}

// A remote disk: statfs answers NFS for every path.
int StatfsSaysNfs(const char* path, struct statfs* st) {
  const int rc = Syscall_Defaults().statfs(path, st);
  if (rc == 0) st->f_type = NFS_SUPER_MAGIC;
  return rc;
}

bool Setup() {
  if (mkdtemp(g_dir) == nullptr) std::abort();
  std::atexit(RemoveDir);
  fuzzsupport::InstallQuietFrontEnd();
  g_sys.nanosleep = NoSleep;
  struct statfs st {};
  if (statfs(g_dir, &st) == 0) Config_SetLong(static_cast<int>(st.f_type), "host.FSSupportLocking3");
  return true;
}

bool Read(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

void Write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  chmod(path.c_str(), 0444);
}

bool HasLine(const std::string& text, const std::string& line) {
  for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') return true;
  }
  return false;
}

// A file this process may leave only as the input had it.
void CheckUnchangedOrGone(const std::string& path, bool existed, const std::string& content) {
  std::string now;
  if (Read(path, &now) && (!existed || now != content)) std::abort();
}

void CheckNoPrivateFiles() {
  char tag[32];
  snprintf(tag, sizeof tag, ".t%05d", static_cast<int>(getpid()));
  DIR* d = opendir(g_dir);
  if (d == nullptr) std::abort();
  while (struct dirent* e = readdir(d)) {
    if (strstr(e->d_name, tag) != nullptr) std::abort();
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  if (size == 0) return 0;
  unsigned flags = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> contents;
  size_t start = 0;
  while (contents.size() < 3) {
    size_t cut = input.find("\n@@\n", start);
    if (cut == std::string::npos) break;
    contents.push_back(input.substr(start, cut + 1 - start));
    start = cut + 4;
  }
  contents.push_back(input.substr(start));
  contents.resize(4);

  RemoveAll();
  const std::string disk = Path("disk");
  Write(disk, "");
  bool exists[4];
  for (int i = 0; i < 4; ++i) {
    exists[i] = (flags >> (2 + i)) & 1;
    if (exists[i]) Write(disk + kSuffixes[i], contents[i]);
  }
  bool forRead = flags & 1;
  bool remote = flags & 2;
  g_sys.statfs = remote ? StatfsSaysNfs : Syscall_Defaults().statfs;
  char line[1000];
  Hostinfo_LockId(line, sizeof line);
  if (!remote) {
    line[10] = '\n';
    line[11] = '\0';
  }
  const std::string mine = line;

  int rc = HostPosix_Lock(disk.c_str(), forRead, nullptr, 0);
  if (rc < -1 || rc > 1) std::abort();
  if (rc == 1 && !forRead) {
    std::string lock;
    if (!Read(disk + ".WRITELOCK", &lock) || lock != mine) std::abort();
  }
  std::string list;
  bool listed = rc == 1 && forRead && Read(disk + ".READLOCK", &list) && HasLine(list, mine);
  if (rc == 1) {
    int un = HostPosix_Unlock(disk.c_str(), forRead, nullptr, 0);
    if (un != 1 && un != -1) std::abort();
    if (!forRead && (un != 1 || access((disk + ".WRITELOCK").c_str(), F_OK) == 0)) std::abort();
    if (listed && un == 1 && Read(disk + ".READLOCK", &list) && HasLine(list, mine)) std::abort();
  }
  Msg_Reset();
  CheckUnchangedOrGone(disk + ".MULTILOCK", exists[2], contents[2]);
  CheckUnchangedOrGone(disk + ".TMP", exists[3], contents[3]);
  CheckNoPrivateFiles();
  return 0;
}
