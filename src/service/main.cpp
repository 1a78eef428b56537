// rjlink: relays between an attendance terminal on a serial line and an
// attendance web application. Runs until an error or a signal ends it.
#include <unistd.h>

#include <climits>
#include <new>
#include <string>

#include "common/errors.h"
#include "instance/service_state.h"
#include "server/posix_env.h"
#include "service/startup.h"

namespace {

// The executable's file name without its directory, for the error report.
std::string ModuleName(const char* argv0) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string full = n > 0 ? std::string(path, static_cast<std::size_t>(n))
                           : std::string(argv0 ? argv0 : "rjlink");
  std::size_t slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  rjlink::InstallSignalHandlers();
  const std::string module = ModuleName(argv[0]);
  rjlink::PosixEnv env;
  rjlink::Service service;
  service.env = &env;
  try {
    rjlink::StartService(service);
    rjlink::RunMainLoop(service);
  } catch (const rjlink::ServiceError& error) {
    rjlink::EndService(error, module);
  } catch (const std::bad_alloc&) {
    // The failed allocation was a large one (a line without end, say); the
    // message fits in the error without a further allocation, and the report
    // is written without one.
    rjlink::EndService(
        rjlink::ServiceError(rjlink::ErrorKind::kOutOfMemory, rjlink::kOutOfMemoryMessage), module);
  }
}
