// rjstatus: sums up every rjlink instance from its console log, for people
// (a table), for scripts (--json) and for Prometheus (--metrics FILE), and
// exits in the monitoring-plugin convention. See docs/rjstatus.1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "calendar.h"
#include "common/parse_integer.h"
#include "format_json.h"
#include "format_metrics.h"
#include "format_text.h"
#include "journal.h"
#include "judge.h"
#include "sources.h"

namespace {

using rjlink::status::InstanceStatus;
using rjlink::status::JournalEntry;
using rjlink::status::JournalSource;
using rjlink::status::Sources;

// The status for an unknown state also serves for failures and usage errors, so a monitor cannot
// take a run that broke off for an ok.
constexpr int kExitUnknown = 3;
constexpr mode_t kMetricsFileMode = 0644;  // read by the node exporter's user

const char kUsage[] =
    "usage: rjstatus [--json] [--metrics FILE] [--silent-after MINUTES [--hours HH:MM-HH:MM]]\n"
    "                [--unstored-after MINUTES] [--now 'YYYY-MM-DD HH:MM:SS']\n"
    "                [--lock-dir DIR] [--proc DIR] [--name NAME=FILE]... [SOURCE...]\n"
    "       rjstatus --version\n"
    "SOURCE: '-' or FILE.json = a journal export (journalctl -o json); FILE.journal =\n"
    "a journal file; a directory = journal files (as journalctl -D); any other file =\n"
    "one instance's saved console log, named after its directory (--name names it);\n"
    "its process is found by the lock that its directory's terminal.cfg names.\n"
    "Without SOURCE: the system journal of the units rjlink.service and\n"
    "rjlink@*.service.\n"
    "Exit status: 0 ok, 1 warning, 2 critical, 3 unknown.\n";

// std::exit does not unwind the stack, so destructors of the callers' locals do not run. A caller
// with something to tidy up does it first, as WriteAtomically removes its temporary file.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "rjstatus: " << message << "\n";
  std::exit(kExitUnknown);
}

[[noreturn]] void UsageError(const std::string& message) {
  std::cerr << "rjstatus: " << message << "\n" << kUsage;
  std::exit(kExitUnknown);
}

// The machine's local time of an epoch time, as local seconds.
std::int64_t LocalFromEpoch(std::int64_t epoch) {
  auto t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: 126 and 2 stand for March
  // 2026.
  return rjlink::status::LocalSeconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                      tm.tm_min, tm.tm_sec);
}

// The epoch time of local seconds in the machine's time zone.
std::int64_t EpochFromLocal(std::int64_t local) {
  auto t = static_cast<std::time_t>(local);
  std::tm tm{};
  gmtime_r(&t, &tm);  // the civil fields of the local time
  // -1 has mktime find out whether summer time applies. The 0 that gmtime_r leaves would have a
  // summer time read as standard time, usually an hour off. A local time that occurs twice when
  // the clocks go back has two epoch times, and mktime picks one.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Appends to *out until the end of the input. On false, errno is that of the failed read and *out
// keeps what came before it.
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
  // Saved before close, which may change errno.
  int saved = errno;
  close(fd);
  if (!ok) Fail(path + ": " + std::strerror(saved));
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string AbsolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath needs an existing path and also resolves symbolic links, so the directory later
  // searched for terminal.cfg is that of the real file, not of a link to it.
  if (realpath(path.c_str(), resolved) == nullptr) Fail(path + ": " + std::strerror(errno));
  return resolved;
}

void AddJournal(const JournalSource& source, Sources* sources) {
  std::vector<JournalEntry> entries;
  std::string error;
  if (!rjlink::status::ReadJournal(source, &entries, &error)) Fail(error);
  rjlink::status::AddJournalEntries(entries, LocalFromEpoch, sources);
}

// Writes `text` to `path` whole or not at all: a temporary file in the same
// directory, then a rename over the target.
void WriteAtomically(const std::string& path, const std::string& text) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // `dir` keeps its slash, so "/srv/a.prom" gives "/srv/.a.prom.XXXXXX" and a bare "a.prom" gives
  // "./.a.prom.XXXXXX". Staying in the target's directory matters because rename cannot cross file
  // systems.
  std::string temp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  // mkstemp replaces the X characters in place, so from here on `temp` holds the real name, which
  // the unlink and rename calls rely on.
  int fd = mkstemp(temp.data());
  if (fd < 0) Fail(path + ": cannot create a temporary file beside it: " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too, otherwise the loop could go round for ever.
    if (n <= 0) {
      int saved = errno;
      close(fd);
      unlink(temp.c_str());
      Fail(temp + ": " + std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  // The order counts. mkstemp creates the file for its owner only, so the mode is widened before
  // the file appears under its final name, and fsync comes before the rename so that a crash
  // cannot leave that name on data not yet written. The first failure skips the rest, and the old
  // target stays as it was.
  if (fchmod(fd, kMetricsFileMode) != 0 || fsync(fd) != 0 || close(fd) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    Fail(path + ": " + std::strerror(saved));
  }
}

int Minutes(const std::string& option, const std::string& v) {
  std::optional<std::int32_t> minutes = rjlink::TryParseInteger(v);
  // TryParseInteger also accepts forms such as " 3" or "$1"; the search for anything but a digit
  // refuses them here.
  if (!minutes || *minutes <= 0 || v.find_first_not_of("0123456789") != std::string::npos)
    UsageError(option + " wants a number of minutes above 0, not '" + v + "'");
  return *minutes;
}

// A source as given on the command line; `name` only for --name.
struct SourceArg {
  std::string path;
  std::string name;
};

}  // namespace

// Works in three steps: all arguments are parsed, then the sources are read into one collection of
// instances, then each instance is judged and the results are written. No source is opened before
// the last argument has been accepted, so a usage error costs no reading and options may follow
// sources.
int main(int argc, char** argv) {
  bool json = false;
  std::string metricsPath;
  rjlink::status::JudgeOptions options;
  std::optional<std::int64_t> now;
  std::vector<SourceArg> sources;
  rjlink::status::PlatformPaths platform;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves `i` on, so it may be called just once per option. The
    // argument is taken whatever it looks like, even with a leading dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--json") {
      json = true;
    } else if (arg == "--metrics") {
      metricsPath = value();
    } else if (arg == "--silent-after") {
      options.silentAfterMinutes = Minutes(arg, value());
    } else if (arg == "--unstored-after") {
      options.unstoredAfterMinutes = Minutes(arg, value());
    } else if (arg == "--hours") {
      std::string v = value();
      options.workingHours = rjlink::status::ParseWorkingHours(v);
      if (!options.workingHours)
        UsageError("--hours wants working hours as HH:MM-HH:MM (06:00-22:00), not '" + v + "'");
    } else if (arg == "--now") {
      std::string v = value();
      now = rjlink::status::ParseLocalTime(v);
      if (!now)
        UsageError("--now wants 'YYYY-MM-DD HH:MM:SS' or the log's 'YYYY-M-D H:M:S', not '" + v +
                   "'");
    } else if (arg == "--lock-dir") {
      platform.lockDir = value();
    } else if (arg == "--proc") {
      platform.procDir = value();
    } else if (arg == "--name") {
      std::string v = value();
      std::size_t eq = v.find('=');
      // The first "=" divides the two parts, so the file may contain more of them but the name
      // cannot: "hall=/logs/a=b" names "/logs/a=b" as "hall". Neither part may be empty.
      if (eq == 0 || eq == std::string::npos || eq + 1 == v.size())
        UsageError("--name wants NAME=FILE, not '" + v + "'");
      sources.push_back(SourceArg{v.substr(eq + 1), v.substr(0, eq)});
    } else if (arg == "--version") {
      std::cout << "rjstatus " << RJLINK_VERSION << "\n";
      return 0;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "-" || arg.empty() || arg[0] != '-') {
      sources.push_back(SourceArg{arg, ""});
    } else {
      UsageError("unknown option " + arg);
    }
  }
  // Checked after the loop because --hours may come before --silent-after. Minutes refuses 0, so 0
  // here means that the option was not given.
  if (options.workingHours && options.silentAfterMinutes == 0)
    UsageError("--hours applies to --silent-after, which is missing");
  // Taken once, so that all instances and the metrics are judged against the same moment.
  options.now = now ? *now : LocalFromEpoch(static_cast<std::int64_t>(std::time(nullptr)));

  Sources read;
  if (sources.empty()) AddJournal(JournalSource{JournalSource::Kind::kSystem, {}}, &read);
  // Journal files are read together, in the journal's order across them.
  JournalSource files{JournalSource::Kind::kFiles, {}};
  // A file given with --name is a console log even when it ends in ".journal". The condition has
  // to agree with the loop below, which tests the name before the ending.
  for (const SourceArg& s : sources)
    if (s.name.empty() && EndsWith(s.path, ".journal")) files.paths.push_back(s.path);
  bool filesRead = false;
  for (const SourceArg& s : sources) {
    struct stat st {};
    if (!s.name.empty()) {
      const std::string absolute = AbsolutePath(s.path);
      rjlink::status::AddConsoleLog(s.name, s.path, rjlink::status::DirectoryOf(absolute),
                                    ReadFileOrFail(s.path), &read);
    } else if (s.path == "-") {
      std::string text;
      if (!ReadAll(STDIN_FILENO, &text))
        Fail(std::string("standard input: ") + std::strerror(errno));
      rjlink::status::AddJournalExport(text, LocalFromEpoch, &read);
    } else if (EndsWith(s.path, ".json")) {
      rjlink::status::AddJournalExport(ReadFileOrFail(s.path), LocalFromEpoch, &read);
    } else if (EndsWith(s.path, ".journal")) {
      // The first journal file brings in all of them, and later ones are passed over. With
      // a.journal, b.json and c.journal, a and c are read together, then b.
      if (!filesRead) AddJournal(files, &read);
      filesRead = true;
    } else if (stat(s.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      AddJournal(JournalSource{JournalSource::Kind::kDirectory, {s.path}}, &read);
    } else {
      // A path that stat could not find also ends up here, and the failed open then reports it.
      const std::string text = ReadFileOrFail(s.path);
      const std::string absolute = AbsolutePath(s.path);
      rjlink::status::AddConsoleLog(rjlink::status::ConsoleLogName(absolute), s.path,
                                    rjlink::status::DirectoryOf(absolute), text, &read);
    }
  }

  std::vector<InstanceStatus> instances;
  for (const rjlink::status::Instance& instance : read.instances) {
    // Stays empty for an instance from a journal; only a console log has a directory in which to
    // look for the lock.
    std::optional<rjlink::status::ProcessCheck> process;
    if (instance.consoleLog)
      process = rjlink::status::CheckInstanceProcess(instance.directory, platform);
    instances.push_back(
        rjlink::status::JudgeInstance(instance.name, instance.lines, options, process));
    instances.back().directory = instance.directory;
    // A console log is always a file named on the command line.
    instances.back().namedFile = instance.consoleLog;
  }

  // Written before anything goes to standard output, so if the file cannot be written the program
  // ends as unknown without having printed a report.
  if (!metricsPath.empty())
    WriteAtomically(metricsPath,
                    rjlink::status::FormatMetrics(instances, EpochFromLocal, options.now));
  // JSON is tested first, so a script gets JSON even when no instance was found, not the plain
  // text below.
  if (json) {
    std::cout << rjlink::status::FormatJson(instances);
  } else if (instances.empty()) {
    std::cout << "rjstatus: no log of an rjlink instance found\nverdict: unknown\n";
    // The hint applies only to the system journal, which is read when no source is named. It goes
    // to standard error, apart from the report.
    if (sources.empty() && geteuid() != 0)
      std::cerr << "rjstatus: every unit's journal is readable by root and the group "
                   "systemd-journal only\n";
  } else {
    std::cout << rjlink::status::FormatText(instances, read.unreadableEntries);
  }
  std::cout.flush();
  // The exit status comes from the verdict over all instances, whichever output was chosen.
  return rjlink::status::ExitStatus(rjlink::status::OverallVerdict(instances));
}
