/* Test-only preload library: idle passes at full speed, and trigger files of
 * the run's own.
 *
 * RJLINK_FAST_PASSES=N: the service's first N main-loop sleeps (a poll of
 * exactly 200 ms for input on the terminal alone) return at once, and until
 * then each of the pass's input waits (a poll of exactly 20 ms for input on
 * the terminal alone) looks without waiting. The waits of the frame intake
 * (other lengths) and of the HTTP exchange (more descriptors) are left alone.
 * Nothing else changes: a pass still runs all its steps and counts as idle
 * only when no input is there, and a sleep or wait that comes back with
 * nothing has run its course for the service. So the change poll, due after
 * 1330 idle passes (about 5 minutes), comes within a fraction of a second
 * with N = 1330, and from the pass that makes it on, every wait and sleep has
 * its own length again (the repeat of a table-change notice is 254 passes,
 * about a minute, away).
 *
 * RJLINK_TRIGGER_DIR=DIR: the trigger files "/zamestnanci" and "/kategorie"
 * are looked for and deleted as DIR/zamestnanci and DIR/kategorie, so that a
 * run neither takes another test's trigger file nor sees one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PASS_SLEEP_MS 200 /* the main loop's sleep */
#define PASS_WAIT_MS 20   /* the pass's input waits */

static long sleepsShortened = 0;

/* Whether the first N sleeps have not all been shortened yet. */
static int FastMode(void) {
  const char* n = getenv("RJLINK_FAST_PASSES");
  return n != NULL && sleepsShortened < atol(n);
}

typedef int (*poll_fn)(struct pollfd*, nfds_t, int);
typedef int (*poll_chk_fn)(struct pollfd*, nfds_t, int, size_t);

/* Whether this poll is one of the pass's waits or its sleep, in fast mode;
 * then it only looks. */
static int Shorten(struct pollfd* fds, nfds_t nfds, int timeout) {
  if (fds == NULL || nfds != 1 || fds[0].events != POLLIN || !isatty(fds[0].fd)) return 0;
  if (timeout != PASS_SLEEP_MS && timeout != PASS_WAIT_MS) return 0;
  if (!FastMode()) return 0;
  if (timeout == PASS_SLEEP_MS) ++sleepsShortened;
  return 1;
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  poll_fn next = (poll_fn)dlsym(RTLD_NEXT, "poll");
  return next(fds, nfds, Shorten(fds, nfds, timeout) ? 0 : timeout);
}

/* The fortified entry that _FORTIFY_SOURCE builds call instead of poll. */
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  poll_chk_fn next = (poll_chk_fn)dlsym(RTLD_NEXT, "__poll_chk");
  return next(fds, nfds, Shorten(fds, nfds, timeout) ? 0 : timeout, fdslen);
}

/* The path to use for `path`: a trigger file moved into RJLINK_TRIGGER_DIR. */
static const char* Redirect(const char* path, char* buffer, size_t size) {
  const char* dir = getenv("RJLINK_TRIGGER_DIR");
  if (dir == NULL || path == NULL) return path;
  if (strcmp(path, "/zamestnanci") != 0 && strcmp(path, "/kategorie") != 0) return path;
  snprintf(buffer, size, "%s%s", dir, path);
  return buffer;
}

typedef int (*faccessat_fn)(int, const char*, int, int);
typedef int (*access_fn)(const char*, int);
typedef int (*unlink_fn)(const char*);

int faccessat(int dirfd, const char* path, int mode, int flags) {
  char buffer[4096];
  faccessat_fn next = (faccessat_fn)dlsym(RTLD_NEXT, "faccessat");
  return next(dirfd, Redirect(path, buffer, sizeof buffer), mode, flags);
}

int access(const char* path, int mode) {
  char buffer[4096];
  access_fn next = (access_fn)dlsym(RTLD_NEXT, "access");
  return next(Redirect(path, buffer, sizeof buffer), mode);
}

int unlink(const char* path) {
  char buffer[4096];
  unlink_fn next = (unlink_fn)dlsym(RTLD_NEXT, "unlink");
  return next(Redirect(path, buffer, sizeof buffer));
}
