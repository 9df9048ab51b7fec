/* The file load of the power-cut runs (tests/vm/run_powercut_test.sh), and
 * the host's side of their check. Built statically for the VM and once
 * more for the host.
 *
 *   powercut_io files DIR SEED MAX   writes DIR/f000000, f000001, ... (at
 *                                    most MAX files of 64 KiB); each is
 *                                    fsynced, then its directory, and only
 *                                    then the line
 *                                      PELNIX-VM: FSYNC f000123 SUM done
 *                                    goes to standard output in one write
 *   powercut_io make DIR SEED COUNT  writes COUNT files p000000... without
 *                                    syncing (the host's parent tree)
 *   powercut_io sum FILE...          prints "NAME SUM ZEROS" for each file,
 *                                    ZEROS its count of all-zero sectors
 *
 * SUM is the 64-bit FNV-1a hash of the file's bytes in 16 hex digits. A
 * file's bytes come from a generator seeded by SEED and its number, never
 * an all-zero sector, so a file whose blocks were lost or misplaced shows.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define FILE_BYTES 65536

static void die(const char* what) {
  fprintf(stderr, "powercut_io: %s: %s\n", what, strerror(errno));
  exit(1);
}

static uint64_t fnv1a(const unsigned char* p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3u;
  }
  return h;
}

static const uint64_t kFnvBasis = 0xcbf29ce484222325u;

static void fill(unsigned char* buf, uint64_t seed, uint64_t number, char tag) {
  uint64_t s = (seed * 0x9e3779b97f4a7c15u) ^ (number * 0xbf58476d1ce4e5b9u) ^ (uint64_t)tag;
  if (s == 0) s = 1;
  for (size_t i = 0; i < FILE_BYTES; i += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    uint64_t v = s | 1; /* never a zero word */
    memcpy(buf + i, &v, 8);
  }
}

static void write_all(int fd, const unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    done += (size_t)n;
  }
}

/* Writes one numbered file into the open directory `dir`; syncs it when
 * `sync` is set. */
static uint64_t one_file(int dir, char tag, uint64_t seed, uint64_t number, int sync, char* name, size_t nameLen) {
  static unsigned char buf[FILE_BYTES];
  snprintf(name, nameLen, "%c%06llu", tag, (unsigned long long)number);
  fill(buf, seed, number, tag);
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die(name);
  write_all(fd, buf, FILE_BYTES);
  if (sync && fsync(fd) != 0) die("fsync");
  if (close(fd) != 0) die("close");
  /* The directory entry too: a file whose name is lost is lost. */
  if (sync && fsync(dir) != 0) die("fsync of the directory");
  return fnv1a(buf, FILE_BYTES, kFnvBasis);
}

static int open_dir(const char* path) {
  mkdir(path, 0755);
  int dir = open(path, O_RDONLY | O_DIRECTORY);
  if (dir < 0) die(path);
  return dir;
}

static int files(const char* path, uint64_t seed, uint64_t max) {
  int dir = open_dir(path);
  char name[32], line[96];
  for (uint64_t i = 0; i < max; i++) {
    uint64_t sum = one_file(dir, 'f', seed, i, 1, name, sizeof name);
    int n = snprintf(line, sizeof line, "PELNIX-VM: FSYNC %s %016llx done\n", name, (unsigned long long)sum);
    write_all(1, (const unsigned char*)line, (size_t)n);
  }
  return 0;
}

static int make(const char* path, uint64_t seed, uint64_t count) {
  int dir = open_dir(path);
  char name[32];
  for (uint64_t i = 0; i < count; i++) {
    uint64_t sum = one_file(dir, 'p', seed, i, 0, name, sizeof name);
    printf("%s %016llx\n", name, (unsigned long long)sum);
  }
  return 0;
}

static int sums(char** paths, int n) {
  static unsigned char buf[FILE_BYTES];
  for (int i = 0; i < n; i++) {
    int fd = open(paths[i], O_RDONLY);
    if (fd < 0) die(paths[i]);
    uint64_t h = kFnvBasis, zeros = 0;
    ssize_t got;
    /* Regular files are read whole in each call but the last. */
    while ((got = read(fd, buf, sizeof buf)) > 0) {
      h = fnv1a(buf, (size_t)got, h);
      for (ssize_t at = 0; at < got; at += 512) {
        ssize_t end = at + 512 < got ? at + 512 : got, k = at;
        while (k < end && buf[k] == 0) k++;
        if (k == end) zeros++;
      }
    }
    if (got < 0) die(paths[i]);
    close(fd);
    const char* base = strrchr(paths[i], '/');
    printf("%s %016llx %llu\n", base ? base + 1 : paths[i], (unsigned long long)h, (unsigned long long)zeros);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "files") == 0)
    return files(argv[2], strtoull(argv[3], NULL, 10), strtoull(argv[4], NULL, 10));
  if (argc == 5 && strcmp(argv[1], "make") == 0)
    return make(argv[2], strtoull(argv[3], NULL, 10), strtoull(argv[4], NULL, 10));
  if (argc >= 2 && strcmp(argv[1], "sum") == 0) return sums(argv + 2, argc - 2);
  fprintf(stderr,
          "usage: powercut_io files DIR SEED MAX\n"
          "       powercut_io make DIR SEED COUNT\n"
          "       powercut_io sum FILE...\n");
  return 2;
}
