/* The I/O load of the export benchmark in the VM (bench/vm_nbd_bench.sh):
 * direct I/O on a block device, timed with the monotonic clock.
 *
 *   vm_io read  DEV BS MIB                 sequential reads of the first MIB MiB
 *   vm_io write DEV BS MIB                 sequential writes, then fsync
 *   vm_io rand  DEV BS DEPTH SECONDS SEED  random reads of BS bytes, DEPTH
 *                                          threads each with one in flight
 *   vm_io randwrite DEV BS DEPTH SECONDS SEED
 *                                          random writes the same way, then
 *                                          one fsync (timed with them)
 *   vm_io fsync DEV BS SECONDS SEED        random writes of BS bytes, each
 *                                          followed by fdatasync
 *   vm_io files DIR BS SECONDS             new files of BS bytes in DIR,
 *                                          each fsynced before the next
 *   vm_io drop  FILE...                    drops the files from the page cache
 *
 * The measuring modes print one line "bytes=N ns=N" (for fsync and files,
 * N is the number of writes times BS). Random requests start at BS-aligned offsets
 * drawn from one seeded generator per thread, so every device sees the same
 * sequence. Written data is pseudo-random and never an all-zero sector.
 * Built statically by the benchmark script; it needs only the C library.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define MAX_DEPTH 64

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static uint64_t xorshift(uint64_t* s) {
  uint64_t x = *s;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return *s = x;
}

static void die(const char* what) {
  fprintf(stderr, "vm_io: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void* aligned(size_t len) {
  void* p = NULL;
  if (posix_memalign(&p, 4096, len) != 0) die("posix_memalign");
  return p;
}

static int open_dev(const char* path, int flags, uint64_t* size) {
  int fd = open(path, flags | O_DIRECT);
  if (fd < 0) die(path);
  if (ioctl(fd, BLKGETSIZE64, size) != 0) die("BLKGETSIZE64");
  return fd;
}

static void full(int fd, int write_it, char* buf, size_t len, off_t at) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write_it ? pwrite(fd, buf + done, len - done, at + (off_t)done)
                         : pread(fd, buf + done, len - done, at + (off_t)done);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      die(write_it ? "pwrite" : "pread");
    }
    done += (size_t)n;
  }
}

static int sequential(const char* dev, int write_it, size_t bs, uint64_t mib) {
  uint64_t size;
  int fd = open_dev(dev, write_it ? O_WRONLY : O_RDONLY, &size);
  uint64_t total = mib << 20;
  if (total > size) total = size;
  total -= total % bs;
  char* buf = aligned(bs);
  uint64_t seed = 0x9e3779b97f4a7c15u;
  uint64_t t0 = now_ns();
  for (uint64_t at = 0; at < total; at += bs) {
    if (write_it) {
      for (size_t i = 0; i < bs; i += 8) {
        uint64_t v = xorshift(&seed);
        memcpy(buf + i, &v, 8);
      }
    }
    full(fd, write_it, buf, bs, (off_t)at);
  }
  if (write_it && fsync(fd) != 0) die("fsync");
  uint64_t t1 = now_ns();
  printf("bytes=%llu ns=%llu\n", (unsigned long long)total, (unsigned long long)(t1 - t0));
  return 0;
}

enum rand_kind { RAND_READ, RAND_WRITE, RAND_WRITE_SYNC };

struct worker {
  pthread_t thread;
  int fd;
  enum rand_kind kind;
  size_t bs;
  uint64_t blocks;
  uint64_t seed;
  uint64_t deadline;
  uint64_t ops;
};

static void fill_random(char* buf, size_t len, uint64_t* seed) {
  for (size_t i = 0; i < len; i += 8) {
    uint64_t v = xorshift(seed) | 1;
    memcpy(buf + i, &v, 8);
  }
}

static void* random_requests(void* arg) {
  struct worker* w = arg;
  char* buf = aligned(w->bs);
  if (w->kind != RAND_READ) fill_random(buf, w->bs, &w->seed);
  /* The clock is read every 16 requests (every one when each is synced);
   * the overshoot is counted. */
  while ((w->kind != RAND_WRITE_SYNC && w->ops % 16 != 0) || now_ns() < w->deadline) {
    uint64_t block = xorshift(&w->seed) % w->blocks;
    full(w->fd, w->kind != RAND_READ, buf, w->bs, (off_t)(block * w->bs));
    if (w->kind == RAND_WRITE_SYNC && fdatasync(w->fd) != 0) die("fdatasync");
    w->ops++;
  }
  free(buf);
  return NULL;
}

static int random_mode(const char* dev, enum rand_kind kind, size_t bs, int depth, double seconds, uint64_t seed) {
  uint64_t size;
  int fd = open_dev(dev, kind == RAND_READ ? O_RDONLY : O_WRONLY, &size);
  struct worker w[MAX_DEPTH];
  uint64_t t0 = now_ns();
  for (int i = 0; i < depth; i++) {
    w[i].fd = fd;
    w[i].kind = kind;
    w[i].bs = bs;
    w[i].blocks = size / bs;
    w[i].seed = seed * 0x100000001b3u + (uint64_t)i * 0x9e3779b97f4a7c15u + 1;
    w[i].deadline = t0 + (uint64_t)(seconds * 1e9);
    w[i].ops = 0;
    if (pthread_create(&w[i].thread, NULL, random_requests, &w[i]) != 0) die("pthread_create");
  }
  uint64_t ops = 0;
  for (int i = 0; i < depth; i++) {
    pthread_join(w[i].thread, NULL);
    ops += w[i].ops;
  }
  if (kind == RAND_WRITE && fsync(fd) != 0) die("fsync");
  uint64_t t1 = now_ns();
  printf("bytes=%llu ns=%llu\n", (unsigned long long)(ops * bs), (unsigned long long)(t1 - t0));
  return 0;
}

/* A journal-heavy load: every new file costs the file system a commit. */
static int files_mode(const char* dir, size_t bs, double seconds) {
  char* buf = aligned(bs);
  uint64_t seed = 0x9e3779b97f4a7c15u, ops = 0;
  fill_random(buf, bs, &seed);
  int dfd = open(dir, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) die(dir);
  uint64_t t0 = now_ns(), deadline = t0 + (uint64_t)(seconds * 1e9);
  while (now_ns() < deadline) {
    char name[32];
    snprintf(name, sizeof name, "f%06llu", (unsigned long long)ops);
    int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die(name);
    full(fd, 1, buf, bs, 0);
    if (fsync(fd) != 0) die("fsync");
    close(fd);
    ops++;
  }
  uint64_t t1 = now_ns();
  close(dfd);
  free(buf);
  printf("bytes=%llu ns=%llu\n", (unsigned long long)(ops * bs), (unsigned long long)(t1 - t0));
  return 0;
}

/* Written back first, so that every cached page can go. */
static int drop(char** files, int n) {
  for (int i = 0; i < n; i++) {
    int fd = open(files[i], O_RDONLY);
    if (fd < 0) die(files[i]);
    if (fdatasync(fd) != 0) die("fdatasync");
    int err = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (err != 0) {
      errno = err;
      die("posix_fadvise");
    }
    close(fd);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "drop") == 0) return drop(argv + 2, argc - 2);
  if (argc == 5 && (strcmp(argv[1], "read") == 0 || strcmp(argv[1], "write") == 0)) {
    size_t bs = strtoul(argv[3], NULL, 10);
    if (bs == 0 || bs % 4096 != 0) return 2;
    return sequential(argv[2], argv[1][0] == 'w', bs, strtoull(argv[4], NULL, 10));
  }
  if (argc == 7 && (strcmp(argv[1], "rand") == 0 || strcmp(argv[1], "randwrite") == 0)) {
    size_t bs = strtoul(argv[3], NULL, 10);
    int depth = atoi(argv[4]);
    if (bs == 0 || bs % 4096 != 0 || depth < 1 || depth > MAX_DEPTH) return 2;
    return random_mode(argv[2], argv[1][4] == 'w' ? RAND_WRITE : RAND_READ, bs, depth, atof(argv[5]),
                       strtoull(argv[6], NULL, 10));
  }
  if (argc == 6 && strcmp(argv[1], "fsync") == 0) {
    size_t bs = strtoul(argv[3], NULL, 10);
    if (bs == 0 || bs % 4096 != 0) return 2;
    return random_mode(argv[2], RAND_WRITE_SYNC, bs, 1, atof(argv[4]), strtoull(argv[5], NULL, 10));
  }
  if (argc == 5 && strcmp(argv[1], "files") == 0) {
    size_t bs = strtoul(argv[3], NULL, 10);
    if (bs == 0 || bs % 4096 != 0) return 2;
    return files_mode(argv[2], bs, atof(argv[4]));
  }
  fprintf(stderr,
          "usage: vm_io read|write DEV BS MIB\n"
          "       vm_io rand|randwrite DEV BS DEPTH SECONDS SEED\n"
          "       vm_io fsync DEV BS SECONDS SEED\n"
          "       vm_io files DIR BS SECONDS\n"
          "       vm_io drop FILE...\n");
  return 2;
}
