/* rjlink_modem_shim: a preload library that emulates the modem-control lines
 * (RTS, DTR, ...) on terminals that have none, such as pseudo-terminals.
 *
 * Load it with LD_PRELOAD (or link it ahead of the C library). It wraps
 * ioctl(): TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC first go to the real
 * call; only when that fails with ENOTTY or EINVAL on a terminal does the shim
 * answer from an emulated modem word kept per descriptor (all lines down when
 * a descriptor is first seen; forgotten when the descriptor is closed through
 * close()). Every other request, and every descriptor that is not a terminal,
 * gets the real call unchanged.
 *
 * When the environment variable RJLINK_MODEM_LOG names a file, each emulated
 * change is appended to it as one line, the request name and the resulting
 * word in hexadecimal, e.g. "TIOCMSET 0x006" after RTS (0x004) and DTR (0x002)
 * have been raised. The log is opened, appended to and closed per line.
 *
 * Self-contained C with no dependency beyond libc and libdl. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#define SHIM_MAX_FDS 1024

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_known[SHIM_MAX_FDS];
static int g_word[SHIM_MAX_FDS];

static ioctl_fn real_ioctl(void) {
  static ioctl_fn fn;
  if (!fn) fn = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  return fn;
}

static close_fn real_close(void) {
  static close_fn fn;
  if (!fn) fn = (close_fn)dlsym(RTLD_NEXT, "close");
  return fn;
}

static const char* request_name(unsigned long request) {
  switch (request) {
    case TIOCMSET:
      return "TIOCMSET";
    case TIOCMBIS:
      return "TIOCMBIS";
    case TIOCMBIC:
      return "TIOCMBIC";
    default:
      return "TIOCMGET";
  }
}

static void log_change(unsigned long request, int word) {
  const char* path = getenv("RJLINK_MODEM_LOG");
  if (!path || !*path) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%s 0x%03x\n", request_name(request), (unsigned)word);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, (size_t)n);
  (void)ignored;
  real_close()(fd);
}

/* Answers a modem request from the emulated word; returns -1 with EBADF for a
 * descriptor outside the table and EFAULT for a null argument. */
static int emulate(int fd, unsigned long request, int* arg) {
  if (fd < 0 || fd >= SHIM_MAX_FDS) {
    errno = EBADF;
    return -1;
  }
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  pthread_mutex_lock(&g_lock);
  if (!g_known[fd]) {
    g_known[fd] = 1;
    g_word[fd] = 0;
  }
  int word = g_word[fd];
  switch (request) {
    case TIOCMGET:
      *arg = word;
      break;
    case TIOCMSET:
      word = *arg;
      break;
    case TIOCMBIS:
      word |= *arg;
      break;
    case TIOCMBIC:
      word &= ~*arg;
      break;
  }
  g_word[fd] = word;
  pthread_mutex_unlock(&g_lock);
  if (request != TIOCMGET) log_change(request, word);
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);

  int result = real_ioctl()(fd, request, arg);
  if (result == 0 || (errno != ENOTTY && errno != EINVAL)) return result;
  if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC)
    return result;
  int saved = errno;
  struct termios probe;
  if (tcgetattr(fd, &probe) != 0) {
    errno = saved;
    return result;
  }
  return emulate(fd, request, (int*)arg);
}

int close(int fd) {
  if (fd >= 0 && fd < SHIM_MAX_FDS) {
    pthread_mutex_lock(&g_lock);
    g_known[fd] = 0;
    pthread_mutex_unlock(&g_lock);
  }
  return real_close()(fd);
}
