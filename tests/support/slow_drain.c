/* Test-only preload library: a serial line that takes its time to drain.
 * While the file named by RJLINK_SLOW_DRAIN exists, tcdrain() first creates
 * "<that name>.waiting" and then waits 20 seconds, as a real line at 2400
 * baud does after a long table transfer (about 4.6 ms a byte). A signal ends
 * the wait with EINTR, as it ends the kernel's own drain wait. Without the
 * file, tcdrain() is the C library's. Lets a test interrupt the service while
 * it waits for its output to leave (a pseudo-terminal never makes tcdrain wait). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define DRAIN_SECONDS 20

typedef int (*tcdrain_fn)(int);

int tcdrain(int fd) {
  const char* hold = getenv("RJLINK_SLOW_DRAIN");
  if (hold != NULL && access(hold, F_OK) == 0) {
    char mark[4096];
    snprintf(mark, sizeof mark, "%s.waiting", hold);
    int m = open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m >= 0) close(m);
    struct timespec left = {DRAIN_SECONDS, 0};
    if (nanosleep(&left, &left) != 0) return -1; /* errno is EINTR */
  }
  tcdrain_fn next = (tcdrain_fn)dlsym(RTLD_NEXT, "tcdrain");
  return next(fd);
}
