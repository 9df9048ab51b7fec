/* Runs a program as an ordinary user, as a login would: no supplementary
 * groups, then the group, then the user. Built static for the test VM,
 * whose busybox has no way to drop root for one command.
 *
 *   as_user UID GID PROGRAM [ARG...]
 */
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s UID GID PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
  const gid_t gid = (gid_t)strtoul(argv[2], NULL, 10);
  if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    fprintf(stderr, "as_user: cannot become %u:%u: %s\n", (unsigned)uid, (unsigned)gid, strerror(errno));
    return 126;
  }
  execvp(argv[3], argv + 3);
  fprintf(stderr, "as_user: %s: %s\n", argv[3], strerror(errno));
  return 127;
}
