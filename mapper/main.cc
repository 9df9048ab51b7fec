// pelnix-mapper: prints the partition table of a virtual hard disk kept in
// COW disk files, or exports one of its partitions onto a Network Block
// Device. The export forks: the parent serves the partition over a loopback
// socket, the child hands that socket to the kernel's NBD driver.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "disklib/disk.h"
#include "disklib/disk_failure.h"
#include "mapper/client.h"
#include "mapper/net.h"
#include "mapper/partition.h"
#include "mapper/server.h"
#include "mapper/term.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/stdfds.h"
#include "platform/syscall.h"

namespace {

constexpr char kVersion[] = "DEVEL $Name: build-199 $";
constexpr char kDashes[] = "-------------------------------------------------------------------";
static_assert(sizeof(kDashes) - 1 == 67);

[[noreturn]] void Usage(const char* prog) {
  std::fprintf(stderr,
               "\nVirtual hard disk converter\n\nUsage: %s\n\t-P <File>          : Print the partition table in File\n"
               "\t<Virtual hard disk>: Name of your virtual hard disk\n\nUsage: %s\n\t-p                 : Print the "
               "partition table on stdout\n\t<Virtual hard disk>: Name of your virtual hard disk\n\nUsage: %s\n\t[-r]  "
               "             : Read-only export\n\t<Virtual hard disk>: Name of your virtual hard disk\n\t<Partition>   "
               "     : Number of the disk partition you want to export\n\t<Nbd>              : Network block device to "
               "use (/dev/nb...)\n",
               prog, prog, prog);
  CleanupAndExit(1);
}

void PrintBanner() {
  std::printf("\n\n%s\nPelnix for Linux - Virtual Hard Disk to Network Block Device mapper\nVersion: %s\n"
              "Built by the Pelnix disk tools developers\n%s\n\n",
              kDashes, kVersion, kDashes);
}

// The standard descriptors left closed get /dev/null before anything else
// is opened (Platform_OpenClosedStandardDescriptors says why).
void OpenClosedStandardDescriptors() {
  const int fd = Platform_OpenClosedStandardDescriptors();
  if (fd >= 0) {
    Warning("Unable to open /dev/null for the closed standard descriptor %d\n", fd);
    std::exit(1);
  }
}

// Leading decimal digits; none gives 0, which matches no partition.
int ParsePartitionNumber(const char* text) {
  long value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 1000000) return 0;  // far beyond any partition number
  }
  return static_cast<int>(value);
}

// True when `fd` is the same file (device and inode) as one of the files
// of the open disk's chain: the disk itself or one of its parents.
bool IsFileOfOpenDisk(int fd) {
  struct stat out {};
  if (g_sys.fstat(fd, &out) != 0) return false;
  for (const DiskHandle* disk = g_openDisk; disk != nullptr; disk = disk->parent) {
    struct stat st {};
    if (g_sys.stat(disk->name.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) return true;
  }
  return false;
}

// Opens the -P file for the printout. It is opened without truncation and
// checked first: a name that leads to a file of the disk itself (the disk,
// one of its parents, a link to either) must not cost the disk its contents.
int OpenOutputFile(const char* outputFile) {
  int fd;
  {
    TermWindow window;  // opening a FIFO waits for its reader
    fd = g_sys.open(outputFile, O_WRONLY | O_CREAT, 0600);
  }
  if (fd < 0) {
    Warning("Unable to open the output file\n");
    CleanupAndExit(1);
  }
  if (IsFileOfOpenDisk(fd)) {
    g_sys.close(fd);
    Warning("Unable to open the output file %s: it is a file of the virtual hard disk\n", outputFile);
    CleanupAndExit(1);
  }
  struct stat st {};
  if (g_sys.fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && g_sys.ftruncate(fd, 0) != 0)) {
    g_sys.close(fd);
    Warning("Unable to open the output file\n");
    CleanupAndExit(1);
  }
  return fd;
}

[[noreturn]] void PrintMode(const char* outputFile) {
  const int fd = outputFile != nullptr ? OpenOutputFile(outputFile) : STDOUT_FILENO;
  // Formatted before the window opens: the window holds only the writes,
  // never anything that allocates.
  std::string text(1, '\n');
  text += Partition_Format();
  bool written;
  int err = 0;
  {
    TermWindow window;
    written = Partition_Write(fd, text);
    if (!written) err = errno;
  }
  // A file system that reports a failed write only at the close (NFS) has
  // not stored the table either. The descriptor is gone after EINTR too.
  if (outputFile != nullptr && g_sys.close(fd) != 0 && errno != EINTR && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    Warning("Unable to write the partition table: %s\n", Msg_ErrNumString(err));
    CleanupAndExit(1);
  }
  CleanupAndExit(0);
}

[[noreturn]] void ExportMode(const char* partitionText, const char* device, bool readOnly, bool quiet) {
  const PartitionRecord* partition = Partition_Find(ParsePartitionNumber(partitionText));
  if (partition == nullptr) {
    Warning("Unable to find the specified partition. Use the -p command line option to list all partitions\n");
    CleanupAndExit(1);
  }

  char port[16] = "";
  for (int p = 1024; p <= 65535; ++p) {
    std::snprintf(port, sizeof port, "%d", p);
    int fd = Net_Listen(port);
    if (fd >= 0) {
      g_listenSocket = fd;
      break;
    }
  }
  if (g_listenSocket == -1) {
    Warning("Unable to find a free port\n");
    CleanupAndExit(1);
  }
  // A termination signal that came during the search ends the process here,
  // before the export announces itself and starts a child.
  Term_CheckPending();
  if (!quiet) std::printf("Server: Ready to handle the connection on port %s\n", port);

  // The child tells the parent which local port its connection will use, so
  // that the parent serves no other local user who connects.
  int peer[2];
  if (g_sys.pipe2(peer, O_CLOEXEC) != 0) {
    Warning("Unable to fork the client\n");
    CleanupAndExit(1);
  }
  Term_CheckPending();
  pid_t pid = g_sys.fork();
  if (pid < 0) {
    Warning("Unable to fork the client\n");
    CleanupAndExit(1);
  }
  g_childPid = pid;
  if (pid > 0) {
    g_sys.close(peer[1]);
    ServeConnection(partition, g_listenSocket, readOnly, peer[0]);
    g_sys.close(peer[0]);
    CleanupAndExit(1);
  }
  // The child's copy of the listening socket goes at once: were the parent
  // to end before the child connects, the child would otherwise connect to
  // its own copy, which nobody accepts, and wait for the greeting for ever.
  // Without it such a connect fails and ends the child.
  g_sys.close(g_listenSocket);
  g_listenSocket = -1;
  // The disk and its locks belong to the parent: the child never closes the
  // disk (CleanupAndExit knows it by its child process id 0), and ends
  // without exit handlers.
  g_sys.close(peer[0]);
  RunClient(port, device, quiet, readOnly, peer[1]);
  g_sys._exit(0);
  __builtin_unreachable();  // the entry ends the process
}

}  // namespace

int main(int argc, char** argv) {
  bool printMode = false;
  const char* outputFile = nullptr;
  bool readOnly = false;
  bool quiet = false;

  OpenClosedStandardDescriptors();
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "P:pqr")) != -1) {
    switch (c) {
      case 'P':
        outputFile = optarg;
        printMode = true;
        readOnly = true;
        break;
      case 'p':
        printMode = true;
        readOnly = true;
        break;
      case 'r':
        readOnly = true;
        break;
      case 'q':
        quiet = true;
        break;
      default:
        std::fprintf(stderr, "Invalid '%c' option or missing parameter\n", optopt);
        Usage(argv[0]);
    }
  }

  const int needed = printMode ? 1 : 3;
  const int given = argc - optind;
  if (given != needed) {
    std::fprintf(stderr, "I need %d (not %d) mandatory arguments\n", needed, given);
    Usage(argv[0]);
  }
  char** operands = argv + optind;

  if (!quiet) PrintBanner();
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  // A write to a connection the peer has closed fails that write; it must
  // not end the process before the disk is closed.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)g_sys.sigaction(SIGPIPE, &ignore, nullptr);
  Term_Install(quiet);
  // Configured message texts and hint switches apply from the first
  // message on; a hint switched off is saved to the preferences at once.
  Config_Load();

  // A failed read or write of a disk file asks the user to retry or abort,
  // in the export too: the kernel's driver has no better answer to offer.
  Disk_SetFailurePolicy(Disk_FailAskRetry);

  // Writable exports lock for writing; read-only uses lock for reading.
  // A termination signal that came while the disk was opened or its table
  // read ends the process with status 0, whatever the open or the read
  // answered.
  g_openDisk = Disk_Open(operands[0], !readOnly, !readOnly);
  Term_CheckPending();
  if (g_openDisk == nullptr) {
    // A disk in use elsewhere says so; every other reason stays unshown.
    if (Disk_OpenRefusedByLock()) {
      Msg_PostPending(MSG_ERROR);
    } else {
      Msg_Reset();
    }
    Warning("Unable to open the virtual hard disk %s\n", operands[0]);
    CleanupAndExit(1);
  }

  const bool tableRead = Partition_ReadTable(g_openDisk);
  Term_CheckPending();
  if (!tableRead) CleanupAndExit(1);

  if (printMode) PrintMode(outputFile);
  ExportMode(operands[1], operands[2], readOnly, quiet);
}
