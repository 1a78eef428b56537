/* Test-only preload library: name lookups of the host "slow-resolve.invalid"
 * take 20 seconds and then fail, as with a name server that does not answer.
 * Every other lookup goes to the C library. Lets a test check that Ctrl-C
 * ends the service while libcurl's resolver thread is still waiting. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#define SLOW_HOST "slow-resolve.invalid"
#define SLOW_SECONDS 20

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  if (node != NULL && strcmp(node, SLOW_HOST) == 0) {
    unsigned left = SLOW_SECONDS;
    while (left > 0) left = sleep(left);
    return EAI_AGAIN;
  }
  getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return next(node, service, hints, res);
}
