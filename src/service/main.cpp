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
    "usage: rjlink                     run the terminal relay in the current directory\n"
    "       rjlink --trigger-dir DIR   the same, with the trigger files DIR/zamestnanci\n"
    "                                  and DIR/kategorie instead of /zamestnanci and\n"
    "                                  /kategorie (DIR an absolute path)\n"
    "       rjlink --help              this text\n"
    "       rjlink --version           the version\n"
    "rjlink reads terminal.cfg in its working directory (and writes a template\n"
    "there when it is missing), opens the serial port it names and runs until a\n"
    "signal ends it. See rjlink(8).\n";
// Exit status of a refused command line, as for other command-line tools.
constexpr int kUsageStatus = 2;
constexpr char kTriggerDirOption[] = "--trigger-dir";

// What the command line asks for.
struct CommandLine {
  // Set when the process ends here with this status; the service does not run.
  std::optional<int> status;
  std::string triggerDir;  // "" for the root paths
};

CommandLine Refuse(const std::string& complaint) {
  std::fprintf(stderr, "rjlink: %s\n%s", complaint.c_str(), kUsage);
  return {kUsageStatus, {}};
}

// The command line. Without arguments the service runs with the root trigger
// paths, with "--trigger-dir DIR" (DIR absolute) with DIR's; "--help" and
// "--version" alone print to standard output and end the process with 0 (1
// when that output cannot be written); anything else prints the usage to
// standard error and ends it with kUsageStatus. Either way nothing of the
// service has happened yet: no file is read or written, no port or lock
// touched.
CommandLine AnswerCommandLine(int argc, char** argv) {
  if (argc <= 1) return {};
  const std::string first = argv[1];
  if (first == kTriggerDirOption) {
    if (argc == 2) return Refuse(std::string(kTriggerDirOption) + " needs a directory");
    const std::string dir = argv[2];
    if (dir.empty() || dir.front() != '/')
      return Refuse(std::string(kTriggerDirOption) + " needs an absolute directory, not '" + dir +
                    "'");
    if (argc > 3) return Refuse(std::string("unexpected argument '") + argv[3] + "'");
    return {std::nullopt, dir};
  }
  const bool known = first == "--help" || first == "--version";
  if (known && argc == 2) {
    std::fputs(first == "--help" ? kUsage : "rjlink " RJLINK_VERSION "\n", stdout);
    return {std::fflush(stdout) == 0 ? 0 : 1, {}};
  }
  // The first word that makes the line wrong.
  return Refuse(std::string("unexpected argument '") + (known ? argv[2] : argv[1]) + "'");
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = AnswerCommandLine(argc, argv);
  if (line.status) return *line.status;
  rjlink::InstallSignalHandlers();
  const std::string module = ModuleName(argv[0]);
  rjlink::PosixEnv env;
  rjlink::Service service;
  service.env = &env;
  if (!line.triggerDir.empty()) rjlink::TriggerPathsIn(service.paths, line.triggerDir);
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
