// rjstatus as a program: exit statuses, the three output forms, the metrics
// file (read by a strict parser of the text exposition format), its atomic
// replacement, journal files read through sd-journal, and the alert rules'
// agreement with the metrics.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "journal_files.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteJournalFile;
using Json = nlohmann::json;

const std::string kFixtures = std::string(RJLINK_SOURCE_DIR) + "/tests/fixtures/rjstatus/";
const char kNow[] = "2026-03-02 12:00:00";

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs rjstatus with `args`, standard input from `stdinPath` (or /dev/null),
// in the time zone `tz`, with PATH set to `path` when given.
ToolRun RunRjstatus(const std::vector<std::string>& args, const std::string& tz = "UTC",
                    const std::string& stdinPath = "/dev/null", const std::string& path = "") {
  TempDir scratch;
  const std::string outPath = scratch.Join("out"), errPath = scratch.Join("err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(stdinPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("TZ", tz.c_str(), 1);
    if (!path.empty()) setenv("PATH", path.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(RJSTATUS_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(RJSTATUS_BINARY, argv.data());
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

// A strict reader of the text exposition format as the node exporter's
// textfile collector takes it: every family has one HELP and one TYPE line
// before its samples, samples of a family stand together, names and label
// names are valid, label values use only the three escapes, values are
// numbers, no sample repeats, every line ends with a line feed, every sample
// of an instance has the label "name" (rjstatus's own have none). Returns "family{name}" (or
// "family{name,label=value}" with the other labels in order) -> value, or fails the test.
std::map<std::string, double> ParseExposition(const std::string& text) {
  std::map<std::string, double> samples;
  const std::regex name(R"([a-zA-Z_:][a-zA-Z0-9_:]*)");
  const std::regex labelName(R"([a-zA-Z_][a-zA-Z0-9_]*)");
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << "no final line feed";
  std::set<std::string> helped, typed, finished;
  std::string current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("# ", 0) == 0) {
      std::smatch m;
      if (std::regex_match(line, m, std::regex(R"(# HELP ([^ ]+) (.*))"))) {
        EXPECT_TRUE(std::regex_match(m[1].str(), name)) << line;
        EXPECT_TRUE(helped.insert(m[1]).second) << "second HELP: " << line;
        EXPECT_EQ(m[2].str().find('\\'), std::string::npos) << line;
      } else if (std::regex_match(line, m, std::regex(R"(# TYPE ([^ ]+) (\w+))"))) {
        EXPECT_TRUE(std::regex_match(m[1].str(), name)) << line;
        EXPECT_TRUE(typed.insert(m[1]).second) << "second TYPE: " << line;
        EXPECT_TRUE(m[2] == "gauge" || m[2] == "counter") << line;
        EXPECT_FALSE(finished.count(m[1]) || current == m[1].str())
            << "TYPE after samples: " << line;
      } else {
        ADD_FAILURE() << "comment that is neither HELP nor TYPE: " << line;
      }
      continue;
    }
    // name{label="value",...} value
    std::size_t p = 0;
    while (p < line.size() && line[p] != '{' && line[p] != ' ') ++p;
    const std::string family = line.substr(0, p);
    if (!std::regex_match(family, name)) {
      ADD_FAILURE() << "bad metric name in: " << line;
      continue;
    }
    EXPECT_TRUE(typed.count(family) && helped.count(family)) << "sample before HELP/TYPE: " << line;
    if (family != current) {
      EXPECT_FALSE(finished.count(family)) << "samples of " << family << " apart";
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    std::map<std::string, std::string> labels;
    if (p < line.size() && line[p] == '{') {
      ++p;
      while (p < line.size() && line[p] != '}') {
        std::size_t eq = line.find('=', p);
        if (eq == std::string::npos) break;
        const std::string label = line.substr(p, eq - p);
        EXPECT_TRUE(std::regex_match(label, labelName)) << line;
        p = eq + 1;
        if (p >= line.size() || line[p] != '"') {
          ADD_FAILURE() << "unquoted label value: " << line;
          return samples;
        }
        std::string value;
        for (++p; p < line.size() && line[p] != '"'; ++p) {
          if (line[p] == '\\') {
            char e = p + 1 < line.size() ? line[++p] : '\0';
            EXPECT_TRUE(e == '\\' || e == '"' || e == 'n') << "bad escape in: " << line;
            value += e == 'n' ? '\n' : e;
          } else {
            value += line[p];
          }
        }
        if (p >= line.size()) {
          ADD_FAILURE() << "open label value: " << line;
          return samples;
        }
        ++p;
        EXPECT_TRUE(labels.emplace(label, value).second) << "label twice: " << line;
        if (p < line.size() && line[p] == ',') ++p;
      }
      EXPECT_TRUE(p < line.size() && line[p] == '}') << line;
      ++p;
    }
    EXPECT_TRUE(p < line.size() && line[p] == ' ') << line;
    const std::string number = line.substr(p + 1);
    char* numberEnd = nullptr;
    double v = std::strtod(number.c_str(), &numberEnd);
    EXPECT_TRUE(!number.empty() && number.find(' ') == std::string::npos && *numberEnd == '\0')
        << "bad value in: " << line;
    // rjstatus's own samples are about the run, not an instance: no labels.
    EXPECT_EQ(labels.count("name"), family.rfind("rjstatus_", 0) == 0 ? 0u : 1u) << line;
    std::string key = family + "{" + labels["name"];
    for (const auto& [label, value] : labels)
      if (label != "name") key += "," + label + "=" + value;
    key += "}";
    EXPECT_TRUE(samples.emplace(key, v).second) << "sample twice: " << line;
  }
  return samples;
}

TEST(RjstatusE2e, ExitStatusFollowsTheWorstInstance) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* verdict;
  };
  const Case cases[] = {
      {{kFixtures + "healthy.json"}, 0, "ok"},
      {{kFixtures + "garbage.json"}, 0, "ok"},
      {{kFixtures + "lostud-rising.json"}, 1, "warning"},
      {{"--silent-after", "120", kFixtures + "silent.json"}, 0, "ok"},
      {{"--silent-after", "119", kFixtures + "silent.json"}, 1, "warning"},
      {{"--silent-after", "119", "--hours", "11:00-17:00", kFixtures + "silent.json"}, 0, "ok"},
      {{"--silent-after", "59", "--hours", "11:00-17:00", kFixtures + "silent.json"}, 1, "warning"},
      {{kFixtures + "mid-transfer.json"}, 2, "critical"},
      {{kFixtures + "restart-loop.json"}, 2, "critical"},
      {{kFixtures + "dead-server.json"}, 2, "critical"},
      {{"--unstored-after", "150", kFixtures + "dead-server.json"}, 0, "ok"},
      {{"--unstored-after", "149", kFixtures + "dead-server.json"}, 2, "critical"},
      {{kFixtures + "refused.log"}, 2, "critical"},
      {{kFixtures + "stopped.json"}, 0, "ok"},
      {{kFixtures + "healthy.json", kFixtures + "lostud-rising.json"}, 1, "warning"},
      {{kFixtures + "lostud-rising.json", kFixtures + "restart-loop.json"}, 2, "critical"},
      {{"--now", "2026-12-17 08:00:00", kFixtures + "demo-rjlink.log"}, 0, "ok"},
      // The time copied from the log's own stamp.
      {{"--now", "2026-3-2 9:45:0", kFixtures + "dead-server.json"}, 0, "ok"},
      {{"--now", "2026-3-2 9:45:1", kFixtures + "dead-server.json"}, 2, "critical"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "--now", kNow};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = RunRjstatus(args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << "\n" << run.out << run.err;
    const Json out = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << run.out;
    EXPECT_EQ(out["verdict"], c.verdict) << c.args.back() << ": " << run.out;
    EXPECT_EQ(run.err, "") << c.args.back();
  }
}

TEST(RjstatusE2e, UnknownWhenThereIsNothingToJudge) {
  TempDir dir;
  WriteFile(dir.Join("empty.json"), "");
  WriteFile(dir.Join("other.json"),
            "{\"_SYSTEMD_UNIT\": \"cron.service\", \"_PID\": \"9\", \"MESSAGE\": \"hello\"}\n");
  struct Case {
    std::vector<std::string> args;
    const char* err;  // part of standard error, "" for none
  };
  const Case cases[] = {
      {{dir.Join("empty.json")}, ""},
      {{dir.Join("other.json")}, ""},
      {{dir.Join("missing.log")}, "missing.log: No such file or directory"},
      {{"--name", std::string("x=") + dir.Join("missing.log")},
       "missing.log: No such file or directory"},
      {{"--now", "2026-3-2T12:00:00", dir.Join("empty.json")}, "--now wants"},
      {{"--silent-after", "0", dir.Join("empty.json")}, "--silent-after wants"},
      {{"--silent-after", "+5", dir.Join("empty.json")}, "--silent-after wants"},
      {{"--unstored-after", "0", dir.Join("empty.json")}, "--unstored-after wants"},
      {{"--silent-after", "60", "--hours", "6-22", dir.Join("empty.json")}, "--hours wants"},
      {{"--hours", "06:00-22:00", dir.Join("empty.json")}, "--hours applies to --silent-after"},
      {{"--name", std::string("=") + dir.Join("empty.json")}, "--name wants NAME=FILE"},
      {{"--name", "x"}, "--name wants NAME=FILE"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--metrics"}, "--metrics needs a value"},
      {{dir.Join("not.journal")}, "not.journal"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunRjstatus(c.args);
    EXPECT_EQ(run.status, 3) << c.args.back() << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  ToolRun run = RunRjstatus({"--json", dir.Join("empty.json")});
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"verdict": "unknown", "instances": []})"));
}

// A file named on the command line that holds no line of rjlink's log is
// an operator's mistake: it makes the overall status at least unknown (by
// the precedence critical > warning > unknown > ok), while an instance that
// has not logged yet (its lines come after the time of judgement) leaves it.
TEST(RjstatusE2e, ANamedFileWithoutAnyLogLineRaisesTheOverallStatus) {
  TempDir dir;
  WriteFile(dir.Join("hostname"), "buildhost\n");
  WriteFile(dir.Join("empty.log"), "");
  WriteFile(dir.Join("terminal.cfg"),
            "[Port]\n1\n[WWWserver]\nhttp://intranet/kalvenix/\n"
            "[HTTPhost]\nlocalhost\n[Firma]\n0\n");
  WriteFile(dir.Join("later.log"), "2027-1-4 7:0:0 RJ zada o tabulky zamestnancu a opravneni\n");
  const std::string good = kFixtures + "demo-rjlink.log";
  const std::string demoTime = "2026-12-17 08:00:00";  // the demo log's; the journals' is kNow
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    int status;
    const char* verdict;
    std::string now;
  };
  const Case cases[] = {
      {"a good log alone", {good}, 0, "ok", demoTime},
      {"beside a file that is no log", {good, dir.Join("hostname")}, 3, "unknown", demoTime},
      {"beside an empty file", {good, dir.Join("empty.log")}, 3, "unknown", demoTime},
      {"beside terminal.cfg by mistake", {good, dir.Join("terminal.cfg")}, 3, "unknown", demoTime},
      {"named with --name",
       {good, "--name", "web=" + dir.Join("hostname")},
       3,
       "unknown",
       demoTime},
      {"the wrong file alone", {dir.Join("hostname")}, 3, "unknown", demoTime},
      {"beside a journal's healthy units",
       {kFixtures + "healthy.json", dir.Join("hostname")},
       3,
       "unknown",
       kNow},
      // A warning or critical instance outranks it.
      {"beside a warning",
       {kFixtures + "lostud-rising.json", dir.Join("hostname")},
       1,
       "warning",
       kNow},
      {"beside a critical",
       {kFixtures + "restart-loop.json", dir.Join("hostname")},
       2,
       "critical",
       kNow},
      // Not logged yet by the time of judgement: no fault.
      {"beside a log not begun by then", {good, dir.Join("later.log")}, 0, "ok", demoTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--json", "--now", c.now};
    args.insert(args.end(), c.sources.begin(), c.sources.end());
    ToolRun run = RunRjstatus(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const Json out = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << run.out;
    EXPECT_EQ(out["verdict"], c.verdict) << run.out;
    // The text output says the same overall verdict.
    args.erase(args.begin());
    ToolRun text = RunRjstatus(args);
    EXPECT_EQ(text.status, c.status);
    EXPECT_NE(text.out.find(std::string("\nverdict: ") + c.verdict + "\n"), std::string::npos)
        << text.out;
  }
}

// A console log judged with its process: the site's instance directory with
// its terminal.cfg (COM1) and log, a lock directory and a process table in
// scratch directories (--lock-dir, --proc).
TEST(RjstatusE2e, ConsoleLogsJudgedWithTheirProcess) {
  const std::string banner = "\nObsluha terminalu spustena ...\n";
  const std::string request = "2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni\n";
  const std::string subject = "2026-3-2 9:0:0 Prenos subjektu do RJ, index=1\n";
  const std::string stored =
      "2026-3-2 9:5:0 RJ posila udalost, index=7\n2026-3-2 9:5:0 Udalost ulozena - OK\n";
  const std::string settings =
      "[Port]\n1\n[WWWserver]\nhttp://localhost/kalvenix/\n[HTTPhost]\nlocalhost\n[Firma]\n0\n";
  std::string fourWithout = banner;
  for (int i = 0; i < 4; ++i) fourWithout += request + stored;
  enum class Source { kLog, kLogByName, kSettings };
  struct Case {
    const char* name;
    std::string log;
    Source source;
    const char* comm;  // the lock's process; nullptr: the lock names no process, "": no lock
    int status;
    const char* verdict;
    Json state;
    Json tables;  // last_tables_outcome
    int withoutRecords;
  };
  const Case cases[] = {
      {"a file that is no log, by --name", "myhost\n", Source::kLogByName, "rjlink", 3, "unknown",
       nullptr, nullptr, 0},
      {"terminal.cfg named by mistake", "", Source::kSettings, "rjlink", 3, "unknown", nullptr,
       nullptr, 0},
      {"an empty file", "", Source::kLog, "rjlink", 3, "unknown", nullptr, nullptr, 0},
      {"cut in a transfer, no end report, the PID dead", banner + request + subject, Source::kLog,
       nullptr, 2, "critical", "ended", "cut_off", 0},
      {"cut in a transfer, rjlink still at it", banner + request + subject, Source::kLog, "rjlink",
       0, "ok", "running", "unfinished", 0},
      {"a live PID that is not rjlink", banner + stored, Source::kLog, "bash", 2, "critical",
       "ended", nullptr, 0},
      {"no lock", banner + stored, Source::kLog, "", 2, "critical", "ended", nullptr, 0},
      {"rjlink runs", banner + stored, Source::kLog, "rjlink", 0, "ok", "running", nullptr, 0},
      {"all replies no records", fourWithout, Source::kLog, "rjlink", 1, "warning", "running",
       "no_records", 4},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string site = dir.Join("hall"), lockDir = dir.Join("lock"), proc = dir.Join("proc");
    for (const std::string& d : {site, lockDir, proc}) std::filesystem::create_directory(d);
    WriteFile(site + "/terminal.cfg", settings);
    WriteFile(site + "/rjlink.log", c.log);
    const int pid = 4321;
    if (c.comm == nullptr || *c.comm != '\0') WriteFile(lockDir + "/LCK..ttyS0", "      4321\n");
    if (c.comm != nullptr && *c.comm != '\0') {
      std::filesystem::create_directory(proc + "/" + std::to_string(pid));
      WriteFile(proc + "/" + std::to_string(pid) + "/comm", std::string(c.comm) + "\n");
    }
    const std::string source =
        c.source == Source::kSettings ? site + "/terminal.cfg" : site + "/rjlink.log";
    std::vector<std::string> args = {"--now", kNow, "--lock-dir", lockDir, "--proc", proc};
    if (c.source == Source::kLogByName) args.push_back("--name");
    args.push_back(c.source == Source::kLogByName ? "web=" + source : source);
    std::vector<std::string> json = args;
    json.insert(json.begin(), "--json");
    const std::string prom = dir.Join("rjlink.prom");
    json.insert(json.begin(), {"--metrics", prom});
    ToolRun run = RunRjstatus(json);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    const Json out = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << run.out;
    ASSERT_EQ(out["instances"].size(), 1u) << c.name << run.out;
    const Json& i = out["instances"][0];
    EXPECT_EQ(i["verdict"], c.verdict) << c.name;
    EXPECT_EQ(i["state"], c.state) << c.name;
    EXPECT_EQ(i["last_tables_outcome"], c.tables) << c.name;
    EXPECT_EQ(i["tables_without_records"], c.withoutRecords) << c.name;
    EXPECT_EQ(i["reasons"].empty(), c.status == 0) << c.name << run.out;
    EXPECT_EQ(i["advice"].empty(), c.status == 0) << c.name << run.out;
    std::map<std::string, double> m = ParseExposition(ReadFile(prom));
    EXPECT_EQ(m["rjstatus_logs_found{}"], c.status == 3 ? 0 : 1) << c.name;
    const std::string name = c.source == Source::kLogByName ? "web" : "hall";
    if (c.status != 3) {
      EXPECT_EQ(m["rjlink_tables_without_records{" + name + "}"], c.withoutRecords) << c.name;
    }

    // The table for people: the same verdict, a reason, what to do, and no
    // TablesEnd that the log does not show.
    run = RunRjstatus(args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_NE(run.out.find(std::string("verdict: ") + c.verdict + "\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("what to do:") != std::string::npos, c.status != 0) << run.out;
    EXPECT_EQ(run.out.find(", TablesEnd"), std::string::npos) << run.out;
  }
}

// Without any log the metrics still say that rjstatus ran and found none.
TEST(RjstatusE2e, MetricsWhenNoLogIsFound) {
  TempDir dir;
  WriteFile(dir.Join("empty.json"), "");
  const std::string prom = dir.Join("rjlink.prom");
  ToolRun run = RunRjstatus({"--metrics", prom, "--now", kNow, dir.Join("empty.json")});
  EXPECT_EQ(run.status, 3);
  std::map<std::string, double> m = ParseExposition(ReadFile(prom));
  EXPECT_EQ(m.count("rjstatus_logs_found{}"), 1u);
  EXPECT_EQ(m["rjstatus_logs_found{}"], 0);
  EXPECT_EQ(m["rjstatus_last_run_timestamp_seconds{}"], 1772452800);
}

TEST(RjstatusE2e, VersionAndHelp) {
  ToolRun run = RunRjstatus({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("rjstatus [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << run.out;
  run = RunRjstatus({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("usage: rjstatus", 0), 0u) << run.out;
}

// Console logs are named after their instance's directory, or by --name;
// a journal export from standard input beside them.
TEST(RjstatusE2e, JournalFromStandardInputAndConsoleLogsTogether) {
  TempDir dir;
  for (const char* instance : {"hall", "gate"}) {
    std::filesystem::create_directory(dir.Join(instance));
    std::filesystem::copy_file(kFixtures + "refused.log",
                               dir.Join(std::string(instance) + "/rjlink.log"));
  }
  ToolRun run = RunRjstatus(
      {"--now", "2026-12-17 08:00:00", "-", "--name", "demo=" + kFixtures + "demo-rjlink.log",
       dir.Join("hall/rjlink.log"), dir.Join("gate/rjlink.log")},
      "UTC", kFixtures + "healthy.json");
  EXPECT_EQ(run.status, 2) << run.err;
  for (const char* piece :
       {"rjlink@hall.service  running", "\ndemo                 stopped", "\nhall                 ",
        "\ngate                 ", "stopped 2026-12-17 07:15:32 with EControlC: Control-C hit.",
        "what to do: not a fault",
        "last tables 2026-12-17 07:15:32, 4 subjects, 4 permissions, TablesEnd",
        "LostUD 2 (0 in 24 h)", "what to do: run `rjcheck --event` in ",
        "/hall: it posts one test event", "verdict: critical"})
    EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\n" << run.out;
}

// Journal files (journalctl --file) and a directory of them (journalctl -D)
// are read through sd-journal and judged as the export of the same entries.
TEST(RjstatusE2e, JournalFilesAndDirectoriesLikeTheirExport) {
  TempDir dir;
  std::string exported;
  for (const char* fixture : {"healthy.json", "dead-server.json", "stopped.json",
                              "restart-loop.json", "lostud-rising.json"})
    exported += ReadFile(kFixtures + fixture);
  WriteFile(dir.Join("site.json"), exported);
  std::filesystem::create_directory(dir.Join("journal"));
  WriteJournalFile(exported, dir.Join("journal/system.journal"));
  const ToolRun fromExport = RunRjstatus({"--json", "--now", kNow, dir.Join("site.json")});
  EXPECT_EQ(fromExport.status, 2) << fromExport.err;
  const Json expected = Json::parse(fromExport.out);
  ASSERT_EQ(expected["instances"].size(), 5u) << fromExport.out;
  for (const std::string& source : {dir.Join("journal/system.journal"), dir.Join("journal")}) {
    ToolRun run = RunRjstatus({"--json", "--now", kNow, source});
    EXPECT_EQ(run.status, 2) << source << run.err;
    EXPECT_EQ(run.err, "");
    const Json out = Json::parse(run.out, nullptr, false);
    // The same instances (the journal orders them by their first entry).
    ASSERT_FALSE(out.is_discarded()) << run.out;
    std::map<std::string, Json> byName, expectedByName;
    for (const Json& i : out["instances"]) byName[i["name"]] = i;
    for (const Json& i : expected["instances"]) expectedByName[i["name"]] = i;
    EXPECT_EQ(byName, expectedByName) << source;
  }
  // Nothing of rjlink in the files: unknown.
  WriteJournalFile(R"({"_PID": "9", "_SYSTEMD_UNIT": "cron.service", "MESSAGE": "hello"})"
                   "\n",
                   dir.Join("cron.journal"));
  ToolRun run = RunRjstatus({"--now", kNow, dir.Join("cron.journal")});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.out.find("no log of an rjlink instance found"), std::string::npos) << run.out;
}

// What came from the server or the terminal reaches the administrator's
// terminal with its control bytes written out.
TEST(RjstatusE2e, NoRawControlByteOnTheTerminal) {
  TempDir dir;
  const std::string site = dir.Join("site\x1B[31m");
  std::filesystem::create_directory(site);
  std::filesystem::copy_file(kFixtures + "control-bytes.log", site + "/rjlink.log");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--now", kNow, site + "/rjlink.log"},
        std::vector<std::string>{"--json", "--now", kNow, site + "/rjlink.log"},
        std::vector<std::string>{"--metrics", dir.Join("m.prom"), "--now", kNow,
                                 site + "/rjlink.log"}}) {
    ToolRun run = RunRjstatus(args);
    EXPECT_EQ(run.status, 2) << run.err;
    for (const std::string& text : {run.out, ReadFile(dir.Join("m.prom"))})
      for (char c : text)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F &&
                                  static_cast<unsigned char>(c) < 0x80))
            << args[0] << ": raw byte " << int(static_cast<unsigned char>(c)) << " in\n"
            << text;
  }
  ToolRun run = RunRjstatus({"--now", kNow, site + "/rjlink.log"});
  EXPECT_NE(run.out.find("'\\x1B]0;pwned\\x07\\x1B[2J\\x9B1m' is not a valid integer value."),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nsite\\x1B[31m:\n"), std::string::npos) << run.out;
}

// The metrics file: parsed strictly, every family with the label name, times
// as seconds since the epoch whatever the time zone.
TEST(RjstatusE2e, MetricsFileParsesAndCarriesEpochTimes) {
  TempDir dir;
  const std::string prom = dir.Join("rjlink.prom");
  for (const char* tz : {"UTC", "Europe/Prague"}) {
    // The judgement time is local: noon UTC is 13:00 in Prague in March.
    const char* now = std::string(tz) == "UTC" ? kNow : "2026-03-02 13:00:00";
    ToolRun run = RunRjstatus({"--metrics", prom, "--now", now, "--silent-after", "119",
                               kFixtures + "healthy.json", kFixtures + "restart-loop.json",
                               kFixtures + "silent.json", kFixtures + "lostud-rising.json",
                               kFixtures + "dead-server.json", kFixtures + "stopped.json"},
                              tz);
    EXPECT_EQ(run.status, 2) << tz << run.err;
    std::string text = ReadFile(prom);
    std::map<std::string, double> m = ParseExposition(text);
    // 2026-03-02 11:44:09 UTC and 10:16:00 UTC.
    EXPECT_EQ(m["rjlink_last_event_timestamp_seconds{rjlink@hall.service}"], 1772451849) << tz;
    EXPECT_EQ(m["rjlink_last_tables_timestamp_seconds{rjlink@hall.service}"], 1772446560) << tz;
    // 09:00:00 UTC, and events since not stored.
    EXPECT_EQ(m["rjlink_last_stored_event_timestamp_seconds{rjlink@canteen.service}"], 1772442000)
        << tz;
    EXPECT_EQ(m["rjlink_unstored_events{rjlink@canteen.service}"], 12);
    EXPECT_EQ(m["rjlink_events{rjlink@canteen.service,outcome=unanswered}"], 12);
    EXPECT_EQ(m["rjlink_events{rjlink@canteen.service,outcome=stored}"], 4);
    EXPECT_EQ(m["rjlink_verdict{rjlink@canteen.service}"], 2);
    EXPECT_EQ(m["rjlink_up{rjlink@hall.service}"], 1);
    EXPECT_EQ(m["rjlink_up{rjlink@gate.service}"], 0);
    EXPECT_EQ(m["rjlink_state{rjlink@gate.service,state=restarting}"], 1);
    EXPECT_EQ(m["rjlink_up{rjlink@lobby.service}"], 0);
    EXPECT_EQ(m["rjlink_state{rjlink@lobby.service,state=stopped}"], 1);
    EXPECT_EQ(m["rjlink_verdict{rjlink@lobby.service}"], 0);
    EXPECT_EQ(m["rjlink_restarts_total{rjlink@gate.service}"], 5);
    EXPECT_EQ(m["rjlink_restarts_total{rjlink@hall.service}"], 0);
    EXPECT_EQ(m["rjlink_terminal_queue{rjlink@office.service}"], 9);
    EXPECT_EQ(m["rjlink_terminal_lost_events{rjlink@office.service}"], 5);
    EXPECT_EQ(m["rjlink_terminal_lost_events{rjlink@hall.service}"], 2);
    EXPECT_EQ(m["rjlink_terminal_silent{rjlink@yard.service}"], 1);
    EXPECT_EQ(m["rjlink_verdict{rjlink@yard.service}"], 1);
    // No chip report, no tables: no sample rather than a made-up value.
    EXPECT_EQ(m.count("rjlink_terminal_queue{rjlink@yard.service}"), 0u);
    EXPECT_EQ(m.count("rjlink_last_tables_timestamp_seconds{rjlink@yard.service}"), 0u);
    std::set<std::string> families;
    for (const auto& [key, value] : m) families.insert(key.substr(0, key.find('{')));
    EXPECT_EQ(families, (std::set<std::string>{
                            "rjlink_up", "rjlink_state", "rjlink_verdict", "rjlink_restarts_total",
                            "rjlink_last_event_timestamp_seconds",
                            "rjlink_last_stored_event_timestamp_seconds", "rjlink_unstored_events",
                            "rjlink_events", "rjlink_last_tables_timestamp_seconds",
                            "rjlink_last_tables_outcome", "rjlink_tables_without_records",
                            "rjlink_terminal_queue", "rjlink_terminal_lost_events",
                            "rjlink_terminal_lost_events_rise", "rjlink_terminal_silent",
                            "rjstatus_last_run_timestamp_seconds", "rjstatus_logs_found"}));
    // The judgement's time, 2026-03-02 12:00:00 UTC, and the six instances.
    EXPECT_EQ(m["rjstatus_last_run_timestamp_seconds{}"], 1772452800) << tz;
    EXPECT_EQ(m["rjstatus_logs_found{}"], 6) << tz;
  }
  // A console log's stamps are local time: 07:15:31 in Prague is 06:15:31 UTC.
  ToolRun run = RunRjstatus({"--metrics", prom, "--now", "2026-12-17 08:00:00", "--name",
                             "demo=" + kFixtures + "demo-rjlink.log"},
                            "Europe/Prague");
  EXPECT_EQ(ParseExposition(ReadFile(prom))["rjlink_last_event_timestamp_seconds{demo}"],
            1797488131);
  EXPECT_EQ(run.status, 0);
}

TEST(RjstatusE2e, LabelValuesAreEscaped) {
  TempDir dir;
  const std::string instance = dir.Join("a\"b\\c");
  std::filesystem::create_directory(instance);
  std::filesystem::copy_file(kFixtures + "demo-rjlink.log", instance + "/rjlink.log");
  ToolRun run = RunRjstatus(
      {"--metrics", dir.Join("m.prom"), "--now", "2026-12-17 08:00:00", instance + "/rjlink.log"});
  std::string text = ReadFile(dir.Join("m.prom"));
  // The backslash is written out as the table writes it ("\\"), then each of
  // its two escaped for the format.
  EXPECT_NE(text.find("rjlink_up{name=\"a\\\"b\\\\\\\\c\"} 0\n"), std::string::npos) << text;
  EXPECT_EQ(ParseExposition(text).count("rjlink_up{a\"b\\\\c}"), 1u);
}

// The file is replaced whole: the old one stays until the new one is
// complete, and nothing else is left in the directory.
TEST(RjstatusE2e, MetricsFileIsReplacedAtomically) {
  TempDir dir;
  const std::string prom = dir.Join("rjlink.prom");
  WriteFile(prom, "old\n");
  struct stat before {};
  ASSERT_EQ(stat(prom.c_str(), &before), 0);
  ToolRun run = RunRjstatus({"--metrics", prom, "--now", kNow, kFixtures + "healthy.json"});
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat after {};
  ASSERT_EQ(stat(prom.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed over";
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(prom).rfind("# HELP rjstatus_last_run_timestamp_seconds ", 0), 0u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"rjlink.prom"});

  // Into a directory that is missing: unknown, and nothing written.
  run = RunRjstatus(
      {"--metrics", dir.Join("no/such.prom"), "--now", kNow, kFixtures + "healthy.json"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("no/such.prom"), std::string::npos) << run.err;
}

// The metrics unit takes every exit status that rjstatus documents as done:
// each is a verdict written to the file, and the alerts judge it from there.
TEST(RjstatusE2e, MetricsUnitAcceptsEveryDocumentedExitStatus) {
  const std::string help = RunRjstatus({"--help"}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(help, m, std::regex("Exit status: ([^\n]*)"))) << help;
  const std::string documented = m[1];
  const std::string unit =
      ReadFile(std::string(RJLINK_SOURCE_DIR) + "/packaging/rjstatus-metrics.service");
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nSuccessExitStatus=([^\n]*)"))) << unit;
  std::set<std::string> accepted;
  std::istringstream words(m[1].str());
  for (std::string w; words >> w;) accepted.insert(w);
  const std::regex status("([0-9]+) [a-z]+");
  int statuses = 0;
  for (std::sregex_iterator it(documented.begin(), documented.end(), status), end; it != end;
       ++it) {
    ++statuses;
    if ((*it)[1] != "0") {
      EXPECT_EQ(accepted.count((*it)[1]), 1u) << (*it)[0] << ": " << m[1];
    }
  }
  EXPECT_EQ(statuses, 4) << documented;
}

// Every metric and label the shipped alert rules use is one rjstatus writes.
TEST(RjstatusE2e, AlertRulesUseTheMetricsWritten) {
  TempDir dir;
  const std::string prom = dir.Join("rjlink.prom");
  RunRjstatus({"--metrics", prom, "--now", kNow, "--silent-after", "60", kFixtures + "healthy.json",
               kFixtures + "dead-server.json"});
  const std::string metrics = ReadFile(prom);
  const std::string rules =
      ReadFile(std::string(RJLINK_SOURCE_DIR) + "/packaging/rjlink-alerts.yml");
  ASSERT_FALSE(rules.empty());
  const std::regex metric(R"(\brj(link|status)_[a-z_]+)");
  int used = 0;
  for (std::sregex_iterator it(rules.begin(), rules.end(), metric), end; it != end; ++it) {
    ++used;
    EXPECT_NE(metrics.find("# TYPE " + it->str() + " "), std::string::npos) << it->str();
  }
  EXPECT_GE(used, 5);
  // Selectors' labels, and $labels in the texts; "instance" and "job" are
  // Prometheus's own labels of the scraped node exporter.
  const std::regex label(R"(\{([a-z_]+)=|\$labels\.([a-z_]+))");
  for (std::sregex_iterator it(rules.begin(), rules.end(), label), end; it != end; ++it) {
    const std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    if (name == "instance" || name == "job") continue;
    EXPECT_NE(metrics.find(name + "=\""), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace rjlink
