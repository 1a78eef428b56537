// rjstatus's reading of rjlink's console log: pure functions from log lines
// (a saved console log, or the entries of a journal export) to one judgement
// per instance, and the three forms of output. No clock and no time zone here:
// times are "local seconds", the machine's local date and time counted as if
// it were UTC (LocalSeconds), so the stamps of the log compare directly; the
// program converts journal times and the metrics' epoch times at its edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

namespace rjlink::status {

// ---- time ---------------------------------------------------------------------

// Local date and time to the second as seconds since 1970-01-01 0:00:00 of
// the same calendar (no time zone applied).
std::int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second);
// "YYYY-MM-DD HH:MM:SS" (with leading zeros), the form of --now and of the
// output.
std::string FormatLocalSeconds(std::int64_t localSeconds);
// Parses exactly "YYYY-MM-DD HH:MM:SS" with a valid date and time.
std::optional<std::int64_t> ParseLocalTime(std::string_view text);

// The log's own stamp, "2024-3-5 7:4:9 " (no leading zeros, each part followed
// by one blank), at the start of `line`. On success sets `rest` to the message
// after it.
std::optional<std::int64_t> ParseStamp(std::string_view line, std::string_view* rest);

// ---- sources ------------------------------------------------------------------

// One line of an instance's output. `run` tells runs apart where the source
// knows them (a journal's _PID; empty for a console log, where a banner starts
// a run). `time` is the journal's time of the entry, when known: it takes
// precedence over the line's own stamp, since it is the instant whatever time
// zone the service ran in.
struct LogLine {
  std::string run;
  std::optional<std::int64_t> time;
  std::string text;
};

// One entry of `journalctl -o json`, the fields rjstatus uses.
struct JournalEntry {
  std::string unit;                        // _SYSTEMD_UNIT
  std::string pid;                         // _PID
  std::optional<std::int64_t> realtimeUs;  // __REALTIME_TIMESTAMP, microseconds since the epoch
  std::string message;                     // MESSAGE, a string or an array of bytes
};

// Parses one line of a journal export. False for anything but a JSON object
// with a MESSAGE (a string or an array of byte values 0-255).
bool ParseJournalLine(std::string_view line, JournalEntry* entry);

// Whether a unit name is one of rjlink's: "rjlink.service" or
// "rjlink@<name>.service".
bool IsRjlinkUnit(std::string_view unit);

// ---- judgement ----------------------------------------------------------------

// The bounds of the judgement, each with its reason.
// Restarts and the change of the chip report's figures count over this
// window before the judgement: a day holds a whole working day and its night.
constexpr std::int64_t kWindowSeconds = std::int64_t{24} * 3600;
// A loop: this many runs in a row ended with a report ...
constexpr int kLoopRuns = 3;
// ... each within this time of its start (the unit restarts after 5 s; a
// healthy run lasts hours), and the current run, if any, is younger.
constexpr std::int64_t kShortRunSeconds = 300;

struct JudgeOptions {
  std::int64_t now = 0;        // local seconds; lines stamped later are not read
  int silentAfterMinutes = 0;  // 0: silence is not judged
};

enum class State { kRunning, kEnded, kRestarting };
enum class Verdict { kOk, kWarning, kCritical, kUnknown };
enum class EventOutcome { kPending, kStored, kRefused, kNoReply };
enum class TablesOutcome {
  kTablesEnd,  // records went down and the pass went on: it ended in TablesEnd
  kNoRecords,  // no record: a reply of 30 bytes or less (no TablesEnd), or still waiting
  kReport,     // a report ended the service in the middle of the transfer
  kCutOff,     // the run ended without a report (stopped, killed) during the transfer
};

struct Report {
  std::string kind;     // "EConvertError", ...
  std::string message;  // the second line as written
  std::optional<std::int64_t> time;
  bool midTransfer = false;
};

struct LastEvent {
  std::int64_t time = 0;
  int index = 0;
  EventOutcome outcome = EventOutcome::kPending;
};

struct LastTables {
  std::int64_t time = 0;
  int subjects = 0;
  int permissions = 0;
  TablesOutcome outcome = TablesOutcome::kNoRecords;
};

struct ChipFigures {
  std::int64_t time = 0;
  std::string chip;  // twelve hexadecimal digits, from the line before
  int queue = 0;
  int free = 0;
  int ramKb = 0;
  int netErr = 0;
  int lostUD = 0;
};

struct InstanceStatus {
  std::string name;
  State state = State::kRunning;
  std::optional<std::int64_t> since;  // start of the current (or last) run
  int runs = 0;
  int restarts = 0;  // runs started after an earlier one, in the window
  bool loop = false;
  std::optional<LastEvent> lastEvent;
  std::optional<LastTables> lastTables;
  std::optional<std::int64_t> lastChange;  // "Synchrnizace tabulek ..."
  std::optional<ChipFigures> lastChip;
  int queueChange = 0;                    // over the window
  int lostChange = 0;                     // over the window; above 0 is an alarm
  std::optional<std::int64_t> lastHeard;  // last line from the terminal (or the run's start)
  bool silent = false;
  std::optional<Report> lastReport;  // the last report in the logs read
  int ignoredLines = 0;              // lines that are no line of the log
  Verdict verdict = Verdict::kOk;
};

// Judges one instance from its lines, in the order written.
InstanceStatus JudgeInstance(std::string name, const std::vector<LogLine>& lines,
                             const JudgeOptions& options);

// The worst verdict; kUnknown when there is no instance.
Verdict OverallVerdict(const std::vector<InstanceStatus>& instances);
// The exit status of a monitoring plugin: 0 ok, 1 warning, 2 critical, 3 unknown.
int ExitStatus(Verdict verdict);

// What to do about a report: the operator guide's catalogue of reports,
// kept here as the one table (the guide points to it). Empty when the report
// is not in the catalogue.
std::string ReportAdvice(std::string_view kind, std::string_view message, bool midTransfer);

// ---- output -------------------------------------------------------------------

const char* StateName(State state);
const char* VerdictName(Verdict verdict);

// The table for people.
std::string FormatText(const std::vector<InstanceStatus>& instances, int unreadableEntries);
// {"verdict": ..., "instances": [...]}, one line.
std::string FormatJson(const std::vector<InstanceStatus>& instances);
// The text exposition format of the node exporter's textfile collector.
// `toEpoch` turns local seconds into seconds since the epoch.
std::string FormatMetrics(const std::vector<InstanceStatus>& instances,
                          std::int64_t (*toEpoch)(std::int64_t));

using rjtools::JsonString;
// A Prometheus label value: backslash, double quote and line feed escaped;
// well-formed UTF-8 kept, any other byte (a file name in Windows-1250, say)
// written as the character of the same number, so the value is UTF-8.
std::string EscapeLabelValue(std::string_view text);

}  // namespace rjlink::status
