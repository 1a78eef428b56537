// rjlink: relays between an attendance terminal on a serial line and an
// attendance web application. Runs until an error or a signal ends it.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <new>
#include <optional>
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

constexpr char kUsage[] =
    "usage: rjlink             run the terminal relay in the current directory\n"
    "       rjlink --help      this text\n"
    "       rjlink --version   the version\n"
    "rjlink reads terminal.cfg in its working directory (and writes a template\n"
    "there when it is missing), opens the serial port it names and runs until a\n"
    "signal ends it. See rjlink(8).\n";
// Exit status of a refused command line, as for other command-line tools.
constexpr int kUsageStatus = 2;

// The command line. Without arguments the service runs (nothing here);
// "--help" and "--version" alone print to standard output and end the process
// with 0 (1 when that output cannot be written); anything else prints the
// usage to standard error and ends it with kUsageStatus. Either way nothing
// of the service has happened yet: no file is read or written, no port or
// lock touched.
std::optional<int> AnswerCommandLine(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string first = argv[1];
  const bool known = first == "--help" || first == "--version";
  if (known && argc == 2) {
    std::fputs(first == "--help" ? kUsage : "rjlink " RJLINK_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The first word that makes the line wrong.
  std::fprintf(stderr, "rjlink: unexpected argument '%s'\n%s", known ? argv[2] : argv[1], kUsage);
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = AnswerCommandLine(argc, argv)) return *status;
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
