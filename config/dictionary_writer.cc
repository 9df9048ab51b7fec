// The dictionary file writer: kept lines as read, changed entries rewritten
// in place, entries the program set appended after one blank line.
//
// A file is never rewritten in place: the new bytes go to a private
// temporary in the same directory, which is written in full, synced and
// closed (every step checked) and only then renamed over the file, with the
// old file's mode. A failure or a crash at any point therefore leaves either
// the old file or the new one, never a mix or an empty file; on a failure
// the temporary is removed and the reason appended to the pending text.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/dictionary_internal.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/fileio.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kTempTries = 100;

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file the name stands for: a symbolic link is followed, so that the
// link stays and its target is replaced.
std::string DictTarget(const char* fileName) {
  struct stat st{};
  if (g_sys.lstat(fileName, &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = g_sys.realpath(fileName, nullptr);
    if (real != nullptr) {
      std::string target(real);
      std::free(real);
      return target;
    }
  }
  return fileName;
}

// Creates a new private file beside `target`; answers its descriptor and
// name, or -1. A new file gets the mode an ordinary create would give
// (0666 less the umask).
int DictCreateTemp(const std::string& target, std::string* tempName) {
  std::string prefix = DirName(target) + "/." + BaseName(target) + ".";
  struct timespec now{};
  g_sys.clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long seed = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(g_sys.getpid());
  for (int i = 0; i < kTempTries; ++i) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "%ld.%lx.tmp", static_cast<long>(g_sys.getpid()), seed + i * 7919ul);
    std::string name = prefix + suffix;
    int fd = g_sys.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      *tempName = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool DictWriteAll(int fd, const std::string& bytes) { return Platform_WriteAll(fd, bytes.data(), bytes.size()); }

// The interpreter line's program: the recorded program path made
// absolute, else the "pelnix.fullpath" setting. Empty when neither.
std::string DictInterpreter() {
  std::string program = Config_ProgramFullPath();
  if (!program.empty()) return program;
  char* path = Config_GetPath("", "pelnix.fullpath");
  if (path != nullptr) {
    program = path;
    std::free(path);
  }
  return program;
}

void DictSyncDirectory(const std::string& dir) {
  UniqueFd fd(g_sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (fd.valid()) g_sys.fsync(fd.get());  // best effort: the rename is already done
}

}  // namespace

std::string DictEntryText(const DictEntry* entry) {
  DIAG_ASSERT(FILEID_DICTIONARY, entry != nullptr);
  std::string text = std::string(entry->name) + " = ";
  char number[64];
  switch (entry->type) {
    case DICT_ANY:
    case DICT_STRING:
      text += '"';
      text += entry->value.s != nullptr ? entry->value.s : "";
      text += "\"\n";
      break;
    case DICT_BOOL: text += entry->value.b ? "TRUE\n" : "FALSE\n"; break;
    case DICT_LONG:
      std::snprintf(number, sizeof number, "%li\n", static_cast<long>(entry->value.l));
      text += number;
      break;
    case DICT_DOUBLE:
      std::snprintf(number, sizeof number, "%g\n", entry->value.d);
      text += number;
      break;
    case DICT_TRISTATE:
      text += entry->value.t == -1 ? "DEFAULT\n" : (entry->value.t == 1 ? "TRUE\n" : "FALSE\n");
      break;
    default: Panic("Dictionary internal error - unknown parameter type\n");
  }
  return text;
}

std::string DictFormat(Dictionary* dict) {
  std::string out;
  for (const DictLine* l = dict->firstLine; l != nullptr; l = l->next) {
    const DictEntry* e = l->entry;
    if (e != nullptr && e->modified && e->origin == DICT_ORIGIN_SAVED) {
      out += DictEntryText(e);
    } else {
      out.append(l->text, l->length);
    }
  }
  bool first = true;
  for (const DictEntry* e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->origin != DICT_ORIGIN_SAVED || e->line != nullptr) continue;
    if (first && dict->lastLine != nullptr && !(dict->lastLine->length == 1 && dict->lastLine->text[0] == '\n')) out += "\n";
    first = false;
    out += DictEntryText(e);
  }
  return out;
}

bool Dictionary_Write(Dictionary* dict, const char* fileName, bool interpreter) {
  DIAG_ASSERT(FILEID_DICTIONARY, dict != nullptr);
  DIAG_ASSERT(FILEID_DICTIONARY, fileName != nullptr);
  // Lines the read could not reach would be lost by writing the rest.
  if (dict->incomplete) {
    Msg_Append("msg.dict.write", "Cannot write dictionary file %s: its lines could not all be read\n", fileName);
    return false;
  }
  // What the program set would go behind the line where reading stops, and
  // so never be read again: the file must be mended first.
  if (dict->stoppedAtLine != 0) {
    Msg_Append("msg.dict.write", "Cannot write dictionary file %s: reading it stops at line %d, which must be mended first\n",
               fileName, dict->stoppedAtLine);
    return false;
  }
  std::string bytes;
  bool wroteInterpreter = false;
  if (interpreter && (dict->firstLine == nullptr || std::strncmp(dict->firstLine->text, "#!", 2) != 0)) {
    std::string program = DictInterpreter();
    if (!program.empty()) {
      bytes = "#!" + program + "\n";
      wroteInterpreter = true;
    }
  }
  bytes += DictFormat(dict);

  std::string target = DictTarget(fileName);
  // Only a regular file is replaced: renaming over a device or a FIFO (a
  // preferences file linked to /dev/null) would put a file in its place.
  struct stat existing{};
  if (g_sys.lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    Msg_Append("msg.dict.write", "Cannot write dictionary file %s: it is not a regular file\n", fileName);
    return false;
  }
  std::string temp;
  UniqueFd fd(DictCreateTemp(target, &temp));
  if (!fd.valid()) {
    Msg_Append("msg.dict.write", "Cannot open dictionary file %s\n", fileName);
    return false;
  }
  // From here on every failure removes the temporary and leaves the file.
  enum Step { kStat, kChmod, kWrite };
  auto fail = [&](Step step) {
    int err = errno;
    fd.reset();
    g_sys.unlink(temp.c_str());
    const char* why = Msg_ErrNumString(err);
    switch (step) {
      case kStat: Msg_Append("msg.dict.stat", "Cannot stat dictionary file %s (%s)\n", fileName, why); break;
      case kChmod: Msg_Append("msg.dict.chmod", "Cannot change mode of file %s (%s)\n", fileName, why); break;
      case kWrite: Msg_Append("msg.dict.write", "Cannot write dictionary file %s (%s)\n", fileName, why); break;
    }
    return false;
  };

  // The mode: the old file's, or what the create gave a new one; plus
  // execute for whoever may read when an interpreter line heads the file.
  struct stat st{};
  bool exists = g_sys.stat(target.c_str(), &st) == 0;
  if (!exists && g_sys.fstat(fd.get(), &st) != 0) return fail(kStat);
  mode_t mode = st.st_mode & 07777;
  if (wroteInterpreter) mode |= (mode >> 2) & 0111;
  if ((exists || wroteInterpreter) && g_sys.fchmod(fd.get(), mode) != 0) return fail(kChmod);

  if (!DictWriteAll(fd.get(), bytes)) return fail(kWrite);
  if (g_sys.fsync(fd.get()) != 0) return fail(kWrite);
  if (fd.Close() != 0) return fail(kWrite);
  if (g_sys.rename(temp.c_str(), target.c_str()) != 0) return fail(kWrite);
  DictSyncDirectory(DirName(target));
  return true;
}
