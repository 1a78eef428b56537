/*
 * Follows a chain from an instance's directory to a process: the settings file gives a port
 * number, the port gives a lock file, the lock gives a PID, and the process table tells whether
 * that PID lives and under what name. CheckInstanceProcess returns at the first link that settles
 * the answer, keeping what it has learned so far. The finding starts as kUnknown, so a return that
 * sets only the detail reports exactly that.
 */
#include "process_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/parse_integer.h"
#include "instance/settings.h"
#include "terminal/terminal_port.h"

namespace rjlink::status {

namespace {

// More than any terminal.cfg, lock file or comm needs: a huge file at one of
// these paths costs nothing.
constexpr std::size_t kReadLimit = std::size_t{64} * 1024;
// The settings file's line that holds the port number (1-based).
constexpr int kPortLine = 2;

// Up to kReadLimit bytes of `path`, or false with errno set.
bool ReadSmallFile(const std::string& path, std::string* out) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[4096];
  while (out->size() < kReadLimit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and the callers need the value of the failed read for their
      // message.
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Whether the process `pid` under `procDir` is rjlink: its name, else the
// name of its executable (" (deleted)" after an upgrade replaced it).
bool IsServiceProcess(const std::string& procDir, int pid) {
  const std::string dir = procDir + "/" + std::to_string(pid);
  std::string comm;
  // A readable comm decides alone, and the executable is not looked at. The whole first line has
  // to match, so "rjlinkx" is another program.
  if (ReadSmallFile(dir + "/comm", &comm)) return FirstLine(comm) == kServiceProcessName;
  char target[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the length it returns.
  ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string exe(target, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() &&
      exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
  return exe.substr(exe.rfind('/') + 1) == kServiceProcessName;
}

}  // namespace

int LockPid(const std::string& text) {
  const std::string line = FirstLine(text);
  std::size_t p = line.find_first_not_of(' ');
  if (p == std::string::npos) return 0;
  long long pid = 0;
  for (; p < line.size(); ++p) {
    if (line[p] < '0' || line[p] > '9') return 0;
    pid = pid * 10 + (line[p] - '0');
    // Testing after each digit stops the loop long before a long long could overflow, however many
    // digits the line has.
    if (pid > INT_MAX) return 0;
  }
  return static_cast<int>(pid);
}

std::optional<int> SettingsPortNumber(const std::string& text) {
  std::size_t start = 0;
  for (int line = 1; line < kPortLine; ++line) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;  // line 2 missing: empty, no number
    start = end + 1;
  }
  // On a last line without a line feed, find gives npos and the count is larger than what is left,
  // so substr runs to the end: "c\n2" gives "2".
  std::string line = text.substr(start, text.find('\n', start) - start);
  std::erase(line, '\r');
  std::optional<std::int32_t> n = TryParseInteger(line);
  if (!n) return std::nullopt;
  return *n;
}

ProcessCheck CheckInstanceProcess(const std::string& directory, const PlatformPaths& paths) {
  ProcessCheck check;
  const std::string cfgPath = directory + "/" + kSettingsFile;
  std::string cfg;
  if (!ReadSmallFile(cfgPath, &cfg)) {
    check.detail = cfgPath + ": " + std::strerror(errno);
    return check;
  }
  const std::optional<int> port = SettingsPortNumber(cfg);
  PortFiles files;
  // Only the lock directory is replaced; the device prefix keeps its default.
  if (!port || !LocatePort(kPortNamePrefix + std::to_string(*port),
                           PortPaths{PortPaths().devicePrefix, paths.lockDir}, &files)) {
    check.detail = cfgPath + ": line 2 names no serial port";
    return check;
  }
  check.lockPath = files.lockPath;
  std::string lock;
  if (!ReadSmallFile(check.lockPath, &lock)) {
    // Only a missing file counts as no lock. Another error, such as a refused permission, says
    // nothing about the lock and stays kUnknown.
    if (errno == ENOENT) {
      check.finding = ProcessFinding::kNoLock;
      check.detail = "no lock file " + check.lockPath;
    } else {
      check.detail = check.lockPath + ": " + std::strerror(errno);
    }
    return check;
  }
  check.pid = LockPid(lock);
  struct stat st {};
  const std::string procEntry = paths.procDir + "/" + std::to_string(check.pid);
  // PID 0 means that the lock held no number, so it is tested first and its entry in the process
  // table is never asked for.
  if (check.pid == 0 || stat(procEntry.c_str(), &st) != 0) {
    check.finding = ProcessFinding::kDead;
    check.detail = check.pid == 0
                       ? check.lockPath + " holds no PID"
                       : check.lockPath + ": PID " + std::to_string(check.pid) + " is not running";
    return check;
  }
  if (!IsServiceProcess(paths.procDir, check.pid)) {
    check.finding = ProcessFinding::kNotRjlink;
    check.detail = check.lockPath + ": PID " + std::to_string(check.pid) +
                   " runs, but it is not rjlink (the PID was reused)";
    return check;
  }
  check.finding = ProcessFinding::kRuns;
  check.detail = check.lockPath + ": PID " + std::to_string(check.pid) + " is rjlink";
  return check;
}

}  // namespace rjlink::status
