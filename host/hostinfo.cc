// Host information. The host name and the temporary directory are looked up
// once per process and kept; everything else is asked anew on each call.
#include "host/hostinfo.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

constexpr long kSmbMagic = 0x517B;

struct HostinfoState {
  bool hostNameLooked = false;
  std::string hostName;
  bool hasHostName = false;
  bool tmpDirChosen = false;
  std::string tmpDir;
  const char* programPath = nullptr;
};

HostinfoState& State() {
  static HostinfoState state;
  return state;
}

// The canonical name the resolver gives for `node`, or false.
bool ResolveCanonicalName(const char* node, std::string* out) {
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (g_sys.getaddrinfo(node, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = res->ai_canonname != nullptr && res->ai_canonname[0] != '\0';
  if (ok) *out = res->ai_canonname;
  g_sys.freeaddrinfo(res);
  return ok;
}

// Free bytes of the file system holding `path`: 0 with *bytes set, else the
// statfs error number.
int StatfsFree(const char* path, int64_t* bytes) {
  struct statfs st {};
  if (g_sys.statfs(path, &st) != 0) return errno;
  *bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
  return 0;
}

// The megabytes behind the first `key` of /proc/meminfo's text, 0 when the
// key is missing or no digit follows its blanks.
unsigned MeminfoMegabytes(const char* text, const char* key) {
  const char* p = strstr(text, key);
  if (p == nullptr) return 0;
  p += strlen(key);
  while (*p == ' ' || *p == '\t') ++p;
  unsigned long long kb = 0;
  // Bounded by the text's terminator; an absurd number saturates instead of
  // wrapping.
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (kb < (1ULL << 50)) kb = kb * 10 + static_cast<unsigned>(*p - '0');
  }
  unsigned long long mb = kb / 1024;
  return mb > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<unsigned>(mb);
}

}  // namespace

const char* Hostinfo_HostName() {
  HostinfoState& s = State();
  if (!s.hostNameLooked) {
    s.hostNameLooked = true;
    struct utsname uts {};
    if (g_sys.uname(&uts) == 0 && uts.nodename[0] != '\0') {
      s.hasHostName = ResolveCanonicalName(uts.nodename, &s.hostName);
    }
  }
  return s.hasHostName ? s.hostName.c_str() : nullptr;
}

const char* Hostinfo_TmpDir() {
  HostinfoState& s = State();
  if (!s.tmpDirChosen) {
    const char* dir = Config_GetString(nullptr, "tmpDirectory");
    if (dir == nullptr) dir = g_sys.getenv("TMPDIR");
    if (dir == nullptr) dir = "/tmp";
    s.tmpDir = dir;
    s.tmpDirChosen = true;
  }
  return s.tmpDir.c_str();
}

bool Hostinfo_IsRemote(const char* path) {
  struct statfs st {};
  if (g_sys.statfs(path, &st) != 0) return false;
  return st.f_type == NFS_SUPER_MAGIC || st.f_type == kSmbMagic;
}

const char* Hostinfo_ProgramPath(const char* path) {
  HostinfoState& s = State();
  if (s.programPath == nullptr && path != nullptr) s.programPath = path;
  return s.programPath;
}

char* Hostinfo_Cwd() {
  char buf[1024];
  if (g_sys.getcwd(buf, sizeof buf) == nullptr) {
    Warning("Hostinfo_Cwd: Couldn't getcwd");
    return nullptr;
  }
  char* copy = strdup(buf);
  if (copy == nullptr) Warning("Hostinfo_Cwd: Couldn't strdup");
  return copy;
}

char* Hostinfo_Fullpath(const char* path) {
  if (path != nullptr && path[0] == '/') {
    char* copy = strdup(path);
    if (copy == nullptr) Warning("Hostinfo_Fullpath: Couldn't strdup");
    return copy;
  }
  char* cwd = Hostinfo_Cwd();
  if (cwd == nullptr) return nullptr;
  if (path == nullptr || path[0] == '\0') return cwd;
  char buf[1024];
  int n = snprintf(buf, sizeof buf, "%s/%s", cwd, path);
  free(cwd);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    Warning("Hostinfo_Fullpath: Couldn't snprintf");
    return nullptr;
  }
  char* copy = strdup(buf);
  if (copy == nullptr) Warning("Hostinfo_Fullpath: Couldn't strdup");
  return copy;
}

int64_t Hostinfo_GetFreeSpace(const char* path) {
  char* full = Hostinfo_Fullpath(path);
  if (full == nullptr) return -1;
  std::string p = full;
  free(full);
  // Each round cuts one component, so the loop ends at "/" at the latest;
  // "/" itself always exists.
  for (;;) {
    int64_t bytes = 0;
    int err = StatfsFree(p.c_str(), &bytes);
    if (err == 0) return bytes;
    if (err != ENOENT) {
      Warning("Hostinfo_GetFreeSpace: Couldn't statfs");
      return -1;
    }
    size_t slash = p.rfind('/');
    DIAG_ASSERT(FILEID_HOSTINFO, slash != std::string::npos);
    if (p == "/") {
      Warning("Hostinfo_GetFreeSpace: Couldn't statfs");
      return -1;
    }
    p.resize(slash == 0 ? 1 : slash);
  }
}

bool Hostinfo_GetMemory(unsigned* totalMegabytes, unsigned* swapMegabytes) {
  UniqueFd fd(g_sys.open("/proc/meminfo", O_RDONLY, 0));
  if (!fd.valid()) return false;
  char text[1000];
  size_t got = 0;
  // A failed read after the open is taken as the end of the text.
  while (got < sizeof text - 1) {
    ssize_t n = g_sys.read(fd.get(), text + got, sizeof text - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text[got] = '\0';
  *totalMegabytes = MeminfoMegabytes(text, "MemTotal:");
  *swapMegabytes = MeminfoMegabytes(text, "SwapTotal:");
  return true;
}

bool Hostinfo_LockId(char* buf, size_t size) {
  const char* host = Hostinfo_HostName();
  int pid = static_cast<int>(g_sys.getpid());
  if (host != nullptr) {
    snprintf(buf, size, "%10d %s\n", pid, host);
  } else {
    snprintf(buf, size, "%10d\n", pid);
  }
  return true;
}

void Hostinfo_ResetForTest() { State() = HostinfoState{}; }
