// Fuzzes the dictionary reader with includes. The input holds up to four
// files separated by lines "@@": the first is read, and include lines may
// name the others as f1, f2 and f3 (or themselves). Whatever the bytes,
// the read must end, and the kept lines must give the first file back byte
// for byte. Then every entry is asked with a type of its own, which
// exercises the conversions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/dictionary_internal.h"
#include "fuzz/quiet_front_end.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {


char g_dir[] = "/tmp/pelnix-fuzz-dict.XXXXXX";

// Only the input's own files can be opened, by their bare names: an
// include naming a path elsewhere (a device, /proc) is refused as a missing
// file would be. The fuzzer's own files are read relative to the current
// directory, which is left alone.
bool OwnFile(const char* path, std::string* full) {
  if (std::strchr(path, '/') != nullptr) {
    errno = ENOENT;
    return false;
  }
  *full = std::string(g_dir) + "/" + path;
  return true;
}

int OpenOwnFiles(const char* path, int flags, mode_t mode) {
  std::string full;
  return OwnFile(path, &full) ? Syscall_Defaults().open(full.c_str(), flags, mode) : -1;
}

int StatOwnFiles(const char* path, struct stat* st) {
  std::string full;
  return OwnFile(path, &full) ? Syscall_Defaults().stat(full.c_str(), st) : -1;
}

void RemoveFiles() {
  for (const char* name : {"f0", "f1", "f2", "f3"}) unlink((std::string(g_dir) + "/" + name).c_str());
  rmdir(g_dir);
}

bool Setup() {
  if (mkdtemp(g_dir) == nullptr) std::abort();
  std::atexit(RemoveFiles);
  fuzzsupport::InstallQuietFrontEnd();
  g_sys.open = OpenOwnFiles;
  g_sys.stat = StatOwnFiles;
  return true;
}

void WriteFile(const std::string& name, const std::string& bytes) {
  FILE* f = std::fopen((std::string(g_dir) + "/" + name).c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> files;
  size_t start = 0;
  while (files.size() < 3) {
    size_t cut = input.find("\n@@\n", start);
    if (cut == std::string::npos) break;
    files.push_back(input.substr(start, cut + 1 - start));
    start = cut + 4;
  }
  files.push_back(input.substr(start));
  for (int i = 0; i < 4; ++i) {
    std::string name = "f" + std::to_string(i);
    if (i < static_cast<int>(files.size())) {
      WriteFile(name, files[i]);
    } else {
      unlink((std::string(g_dir) + "/" + name).c_str());
    }
  }

  Dictionary* dict = Dictionary_Create();
  Dictionary_Read(dict, "f0", DICT_ORIGIN_EXTERNAL);
  if (DictFormat(dict) != files[0]) std::abort();

  int i = 0;
  for (DictEntry* e = dict->firstEntry; e != nullptr; e = e->next, ++i) {
    int type = DICT_STRING + i % 5;
    bool b = false;
    int32_t l = 0;
    double d = 0;
    const char* s = "";
    const void* def = type == DICT_BOOL ? static_cast<const void*>(&b)
                      : type == DICT_DOUBLE ? static_cast<const void*>(&d)
                      : type == DICT_STRING ? static_cast<const void*>(&s)
                                            : static_cast<const void*>(&l);
    Dictionary_Get(dict, def, type, "%s", e->name);
    DictEntryText(e);
  }
  Dictionary_RemovePrefixed(dict, "hint", false);
  DictFormat(dict);
  Dictionary_Free(dict);
  Msg_Clear();
  return 0;
}
