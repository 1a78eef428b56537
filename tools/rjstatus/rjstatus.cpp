// rjstatus: sums up every rjlink instance from its console log, for people
// (a table), for scripts (--json) and for Prometheus (--metrics FILE), and
// exits in the monitoring-plugin convention. See docs/rjstatus.1.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/parse_integer.h"
#include "status.h"

namespace {

using rjlink::status::InstanceStatus;
using rjlink::status::JournalEntry;
using rjlink::status::LogLine;

constexpr int kExitUnknown = 3;
constexpr mode_t kMetricsFileMode = 0644;  // read by the node exporter's user

const char kUsage[] =
    "usage: rjstatus [--json] [--metrics FILE] [--silent-after MINUTES]\n"
    "                [--now 'YYYY-MM-DD HH:MM:SS'] [SOURCE...]\n"
    "SOURCE: '-' or FILE.json = a journal export (journalctl -o json); any other\n"
    "file = one instance's saved console log. Without SOURCE: the journal of the\n"
    "units rjlink.service and rjlink@*.service.\n"
    "Exit status: 0 ok, 1 warning, 2 critical, 3 unknown.\n";

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "rjstatus: " << message << "\n";
  std::exit(kExitUnknown);
}

// The machine's local time of an epoch time, as local seconds.
std::int64_t LocalFromEpoch(std::int64_t epoch) {
  auto t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  return rjlink::status::LocalSeconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                      tm.tm_min, tm.tm_sec);
}

// The epoch time of local seconds in the machine's time zone.
std::int64_t EpochFromLocal(std::int64_t local) {
  auto t = static_cast<std::time_t>(local);
  std::tm tm{};
  gmtime_r(&t, &tm);  // the civil fields of the local time
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

bool ReadAll(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ReadFileOrFail(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(path + ": " + std::strerror(errno));
  std::string text;
  bool ok = ReadAll(fd, &text);
  int saved = errno;
  close(fd);
  if (!ok) Fail(path + ": " + std::strerror(saved));
  return text;
}

// The journal of every rjlink unit, from journalctl started here (no shell).
std::string ReadJournal() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    const char* argv[] = {"journalctl", "--output=json",         "--no-pager",
                          "--quiet",    "--unit=rjlink.service", "--unit=rjlink@*.service",
                          nullptr};
    execvp(argv[0], const_cast<char* const*>(argv));
    std::fprintf(stderr, "rjstatus: journalctl: %s\n", std::strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  bool ok = ReadAll(fds[0], &text);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok) Fail("reading journalctl's output failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("journalctl failed (status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Instances by name, in the order first seen.
struct Sources {
  std::vector<std::pair<std::string, std::vector<LogLine>>> instances;
  int unreadableEntries = 0;

  std::vector<LogLine>& Instance(const std::string& name) {
    for (auto& [n, lines] : instances)
      if (n == name) return lines;
    instances.emplace_back(name, std::vector<LogLine>{});
    return instances.back().second;
  }

  void AddJournal(const std::string& text) {
    for (const std::string& line : SplitLines(text)) {
      if (line.empty()) continue;
      JournalEntry entry;
      if (!rjlink::status::ParseJournalLine(line, &entry)) {
        ++unreadableEntries;
        continue;
      }
      // systemd's own lines about the unit and other units' lines.
      if (!rjlink::status::IsRjlinkUnit(entry.unit)) continue;
      LogLine logLine{entry.pid, std::nullopt, entry.message};
      if (entry.realtimeUs) logLine.time = LocalFromEpoch(*entry.realtimeUs / 1000000);
      Instance(entry.unit).push_back(std::move(logLine));
    }
  }

  void AddConsoleLog(const std::string& path, const std::string& text) {
    std::string name = path.substr(path.rfind('/') + 1);
    instances.emplace_back(name, std::vector<LogLine>{});
    for (std::string& line : SplitLines(text))
      instances.back().second.push_back(LogLine{"", std::nullopt, std::move(line)});
  }
};

// Writes `text` to `path` whole or not at all: a temporary file in the same
// directory, then a rename over the target.
void WriteAtomically(const std::string& path, const std::string& text) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) Fail(path + ": cannot create a temporary file beside it: " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      close(fd);
      unlink(temp.c_str());
      Fail(temp + ": " + std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, kMetricsFileMode) != 0 || fsync(fd) != 0 || close(fd) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    Fail(path + ": " + std::strerror(saved));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string metricsPath;
  rjlink::status::JudgeOptions options;
  std::optional<std::int64_t> now;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "rjstatus: " << arg << " needs a value\n" << kUsage;
        std::exit(kExitUnknown);
      }
      return argv[++i];
    };
    if (arg == "--json") {
      json = true;
    } else if (arg == "--metrics") {
      metricsPath = value();
    } else if (arg == "--silent-after") {
      std::string v = value();
      std::optional<std::int32_t> minutes = rjlink::TryParseInteger(v);
      if (!minutes || *minutes <= 0 || v.find_first_not_of("0123456789") != std::string::npos)
        Fail("--silent-after wants a number of minutes above 0, not '" + v + "'");
      options.silentAfterMinutes = *minutes;
    } else if (arg == "--now") {
      std::string v = value();
      now = rjlink::status::ParseLocalTime(v);
      if (!now) Fail("--now wants 'YYYY-MM-DD HH:MM:SS', not '" + v + "'");
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "-" || arg.empty() || arg[0] != '-') {
      sources.push_back(arg);
    } else {
      std::cerr << "rjstatus: unknown option " << arg << "\n" << kUsage;
      return kExitUnknown;
    }
  }
  options.now = now ? *now : LocalFromEpoch(static_cast<std::int64_t>(std::time(nullptr)));

  Sources read;
  if (sources.empty()) read.AddJournal(ReadJournal());
  for (const std::string& source : sources) {
    if (source == "-") {
      std::string text;
      if (!ReadAll(STDIN_FILENO, &text))
        Fail(std::string("standard input: ") + std::strerror(errno));
      read.AddJournal(text);
    } else if (EndsWith(source, ".json")) {
      read.AddJournal(ReadFileOrFail(source));
    } else {
      read.AddConsoleLog(source, ReadFileOrFail(source));
    }
  }

  std::vector<InstanceStatus> instances;
  for (const auto& [name, lines] : read.instances)
    instances.push_back(rjlink::status::JudgeInstance(name, lines, options));

  if (!metricsPath.empty())
    WriteAtomically(metricsPath, rjlink::status::FormatMetrics(instances, EpochFromLocal));
  if (json) {
    std::cout << rjlink::status::FormatJson(instances);
  } else if (instances.empty()) {
    std::cout << "rjstatus: no log of an rjlink instance found\nverdict: unknown\n";
  } else {
    std::cout << rjlink::status::FormatText(instances, read.unreadableEntries);
  }
  std::cout.flush();
  return rjlink::status::ExitStatus(rjlink::status::OverallVerdict(instances));
}
