/* rjlink_write_recorder: a preload library that records the order in which a
 * process writes to its standard output and to terminals, so that a test can
 * tell which of the service's log lines were written before which byte went
 * out on its serial line (a pipe and a pseudo-terminal deliver at different
 * speeds, so the order in which a reader sees them proves nothing).
 *
 * Load it with LD_PRELOAD. It wraps write(). When the environment variable
 * RJLINK_WRITE_LOG names a file, every write() to descriptor 1 or to a
 * terminal that wrote at least one byte appends one line to that file: "O n"
 * for standard output, "T n" for a terminal, n being the number of bytes
 * written, in the order in which the calls returned. Other descriptors, failed
 * calls and other output functions (writev, send, stdio buffers flushed from
 * inside the C library) are not recorded. errno is left as the real call set
 * it. Without the variable, write() is passed on unchanged.
 *
 * The log is opened once, for appending, and stays open (close-on-exec).
 * Self-contained C with no dependency beyond libc and libdl. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_log = -1;

static write_fn real_write(void) {
  static write_fn fn;
  if (!fn) fn = (write_fn)dlsym(RTLD_NEXT, "write");
  return fn;
}

static void record(char kind, ssize_t count) {
  pthread_mutex_lock(&g_lock);
  if (g_log < 0) {
    const char* path = getenv("RJLINK_WRITE_LOG");
    if (path && *path) g_log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (g_log >= 0) {
    char line[32];
    int n = snprintf(line, sizeof line, "%c %zd\n", kind, count);
    ssize_t ignored = real_write()(g_log, line, (size_t)n);
    (void)ignored;
  }
  pthread_mutex_unlock(&g_lock);
}

ssize_t write(int fd, const void* buf, size_t count) {
  ssize_t result = real_write()(fd, buf, count);
  if (result <= 0) return result;
  int saved = errno;
  const char* path = getenv("RJLINK_WRITE_LOG");
  if (path && *path) {
    if (fd == STDOUT_FILENO) {
      record('O', result);
    } else if (isatty(fd)) {
      record('T', result);
    }
  }
  errno = saved;
  return result;
}
