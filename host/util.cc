// File and string helpers.
#include "host/util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

// Sets the effective user id to 0 for the length of `call` (where this
// process may become root), then back to what it was: 0, or the real user.
template <typename F>
auto AsRoot(F call) {
  bool wasRoot = g_sys.geteuid() == 0;
  (void)g_sys.seteuid(0);
  auto result = call();
  int saved = errno;
  (void)g_sys.seteuid(wasRoot ? 0 : g_sys.getuid());
  errno = saved;
  return result;
}

const std::array<uint32_t, 256>& Crc32Table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

int Util_RemoveFile(const char* path) {
  struct stat st {};
  if (g_sys.lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    char target[1024];
    ssize_t n = g_sys.readlink(path, target, sizeof target);
    if (n < 0) return -1;
    // A target that filled the buffer may have been cut; removing the cut
    // name could remove some other file, so refuse instead.
    if (static_cast<size_t>(n) >= sizeof target) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target[n] = '\0';
    std::string full = target;
    if (target[0] != '/') {
      const char* last = nullptr;
      size_t dirLen = Util_SplitPath(path, &last);
      full = std::string(path, dirLen) + target;
    }
    if (g_sys.unlink(full.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return g_sys.unlink(path) == 0 ? 0 : -1;
}

void Util_CloseInBackground(int fd) {
  if (fd < 0) return;
  // Blocked across the fork and kept blocked in the new processes: a
  // termination signal must not run this program's handlers (and its exit
  // path, which removes lock files) in a copy of it.
  sigset_t all, old;
  sigfillset(&all);
  const bool masked = g_sys.pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
  const pid_t child = masked ? g_sys.fork() : -1;
  if (child == 0) {
    // The middle process ends at once, so the closer is nobody's child but
    // init's (or a subreaper's). Only async-signal-safe calls from here on.
    if (g_sys.fork() == 0) {
      if (fd > 0) g_sys.close_range(0, static_cast<unsigned>(fd) - 1, 0);
      g_sys.close_range(static_cast<unsigned>(fd) + 1, ~0u, 0);
      g_sys.close(fd);
    }
    g_sys._exit(0);
  }
  if (masked) g_sys.pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // With the closer started this only drops this process's reference;
  // without it, this is the close that frees the file.
  g_sys.close(fd);
  if (child > 0) {
    while (g_sys.waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

int Util_ReadLine(FILE* in, char* buf, size_t size) {
  size_t len = 0;
  for (;;) {
    if (len + 1 >= size) return -1;
    int c = getc(in);
    if (c == EOF) {
      if (len == 0) return 0;
      break;
    }
    if (c == '\n') break;
    buf[len++] = static_cast<char>(c);
  }
  buf[len] = '\0';
  return static_cast<int>(len) + 1;
}

bool Util_FileExists(const char* path) {
  struct stat st {};
  return g_sys.stat(path, &st) == 0;
}

size_t Util_SplitPath(const char* path, const char** last) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    *last = path;
    return 0;
  }
  *last = slash + 1;
  return static_cast<size_t>(slash + 1 - path);
}

int32_t Util_TimevalDiff(const struct timeval* a, const struct timeval* b) {
  int64_t diff = (static_cast<int64_t>(a->tv_sec) - b->tv_sec) * 1000000 + (a->tv_usec - b->tv_usec);
  return static_cast<int32_t>(diff);
}

uint32_t Util_Crc32Update(uint32_t value, const void* bytes, size_t count) {
  const auto& table = Crc32Table();
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) value = (value >> 8) ^ table[(value ^ p[i]) & 0xFF];
  return value;
}

uint32_t Util_Crc32(const void* bytes, size_t count) { return ~Util_Crc32Update(0xFFFFFFFFU, bytes, count); }

int Util_OpenSelfExecutable() {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(g_sys.getpid()));
  int fd = AsRoot([&] { return g_sys.open(path, O_RDONLY, 0); });
  return fd >= 0 ? fd : -1;
}

int Util_MakeTempFile(const char* prefix, char** nameOut) {
  const char* dir = Config_GetString(nullptr, "tmpDirectory");
  if (dir == nullptr) dir = g_sys.getenv("TMPDIR");
  if (dir == nullptr) dir = "/tmp";
  char templ[256];
  int n = snprintf(templ, sizeof templ, "%s/%sXXXXXX", dir, prefix);
  // A directory too long for the name (it may come from a configuration
  // file) is reported like any other failure to create the file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof templ) {
    Msg_Append("msg.util.mktempFailed", "Failed to create temporary file \"%s\": %s.\n", templ,
               Msg_ErrNumString(ENAMETOOLONG));
    errno = ENAMETOOLONG;
    return -1;
  }
  std::string asFormed = templ;  // mkstemp may change it even when it fails
  int fd = g_sys.mkstemp(templ);
  if (fd < 0) {
    Msg_Append("msg.util.mktempFailed", "Failed to create temporary file \"%s\": %s.\n", asFormed.c_str(),
               Msg_ErrString());
    return fd;
  }
  if (nameOut != nullptr) *nameOut = strdup(templ);
  return fd;
}

void Util_StripNameKeyword(const char* src, char* dst) {
  bool dropNextDollar = false;
  while (*src != '\0') {
    if (src[0] == '$' && strncmp(src + 1, "Name:", 5) == 0) {
      src += 6;
      dropNextDollar = true;
      continue;
    }
    if (*src == '$' && dropNextDollar) {
      dropNextDollar = false;
      ++src;
      continue;
    }
    *dst++ = *src++;
  }
  *dst = '\0';
}
