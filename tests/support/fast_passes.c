/* Test-only preload library: idle passes at full speed, and trigger files of
 * the run's own.
 *
 * RJLINK_FAST_PASSES=N: the service's first N main-loop sleeps (a nanosleep of
 * exactly 200 ms) return at once, and until then each readiness wait of at
 * most 20 ms (more than the frame intake's 10 ms steps) for reading on a
 * terminal descriptor, the pass's input waits, looks without waiting. Nothing
 * else changes: a pass still runs all its steps and counts as idle only when
 * no input is there. So the change poll, due after 1330 idle passes (about
 * 5 minutes), comes within a fraction of a second with N = 1330, and from the
 * pass that makes it on, every wait and sleep has its own length again (the
 * repeat of a table-change notice is 254 passes, about a minute, away).
 *
 * RJLINK_TRIGGER_DIR=DIR: the trigger files "/zamestnanci" and "/kategorie"
 * are looked for and deleted as DIR/zamestnanci and DIR/kategorie, so that a
 * run neither takes another test's trigger file nor sees one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#define PASS_SLEEP_NS 200000000L /* the main loop's 200 ms */
#define PASS_WAIT_MAX_US 20000L  /* the pass's input waits */
#define FRAME_STEP_US 10000L     /* the frame intake's steps, never shortened */

static long sleepsShortened = 0;

/* Whether the first N sleeps have not all been shortened yet. */
static int FastMode(void) {
  const char* n = getenv("RJLINK_FAST_PASSES");
  return n != NULL && sleepsShortened < atol(n);
}

typedef int (*nanosleep_fn)(const struct timespec*, struct timespec*);

int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (req != NULL && req->tv_sec == 0 && req->tv_nsec == PASS_SLEEP_NS && FastMode()) {
    ++sleepsShortened;
    return 0;
  }
  nanosleep_fn next = (nanosleep_fn)dlsym(RTLD_NEXT, "nanosleep");
  return next(req, rem);
}

typedef int (*select_fn)(int, fd_set*, fd_set*, fd_set*, struct timeval*);

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           struct timeval* timeout) {
  select_fn next = (select_fn)dlsym(RTLD_NEXT, "select");
  if (readfds != NULL && writefds == NULL && timeout != NULL && timeout->tv_sec == 0 &&
      timeout->tv_usec > FRAME_STEP_US && timeout->tv_usec <= PASS_WAIT_MAX_US && nfds > 0 &&
      isatty(nfds - 1) && FastMode()) {
    struct timeval none = {0, 0};
    return next(nfds, readfds, writefds, exceptfds, &none);
  }
  return next(nfds, readfds, writefds, exceptfds, timeout);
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
