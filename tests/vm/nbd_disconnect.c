/* Asks the NBD driver to disconnect a device, as a user's tools do when a
 * mapping is to end from outside the mapper. Built static for the test VM,
 * whose busybox has no NBD client.
 *
 *   nbd_disconnect /dev/nbdN     exit 0 when the driver took the request
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define NBD_DISCONNECT 0xAB08

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s /dev/nbdN\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "nbd_disconnect: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (ioctl(fd, NBD_DISCONNECT) != 0) {
    fprintf(stderr, "nbd_disconnect: NBD_DISCONNECT on %s: %s\n", argv[1], strerror(errno));
    close(fd);
    return 1;
  }
  close(fd);
  return 0;
}
