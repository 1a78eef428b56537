// rjstatus's judgement of one rjlink instance from its console log lines:
// runs, restarts and loops, deliberate stops, the events and whether they were
// stored, the table transfers, the chip report's figures and silence, and for
// a console log whether its process still runs (process_check.h, read by the
// caller). Every verdict but ok comes with its reasons. Pure: times are local
// seconds (calendar.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar.h"
#include "log_lines.h"
#include "process_check.h"

namespace rjlink::status {

// One line of an instance's output, or the service manager's word about it.
// `run` tells runs apart where the source knows them (a journal's _PID; empty
// for a console log, where a banner starts a run). `time` is the journal's
// time of the entry, when known: it takes precedence over the line's own
// stamp, since it is the instant whatever time zone the service ran in.
// `stop`: no line of the service but the service manager stopping its unit
// (systemctl stop, a shutdown); `text` is then empty.
struct LogLine {
  std::string run;
  std::optional<std::int64_t> time;
  std::string text;
  bool stop = false;
};

// The bounds of the judgement, each with its reason.
// Restarts, the events' outcomes and the change of the chip report's figures
// count over this window before the judgement: a day holds a whole working
// day and its night.
constexpr std::int64_t kWindowSeconds = std::int64_t{24} * 3600;
// A loop: this many runs in a row ended with a report ...
constexpr int kLoopRuns = 3;
// ... each within this time of its start (the unit restarts after 5 s; a
// healthy run lasts hours): a run of exactly this long is no longer short.
// The current run, if any, is younger.
constexpr std::int64_t kShortRunSeconds = 300;
// Events not stored for longer than this make the instance critical: longer
// than a short outage of the web application, short enough that the terminal's
// queue (about 11 bytes an event) is far from full.
constexpr int kDefaultUnstoredAfterMinutes = 15;

struct JudgeOptions {
  std::int64_t now = 0;        // local seconds; lines stamped later are not read
  int silentAfterMinutes = 0;  // 0: silence is not judged
  // Silence counts only inside these hours; none: every hour counts.
  std::optional<WorkingHours> workingHours;
  int unstoredAfterMinutes = kDefaultUnstoredAfterMinutes;
};

enum class State { kRunning, kStopped, kEnded, kRestarting };
enum class Verdict { kOk, kWarning, kCritical, kUnknown };
enum class EventOutcome {
  kAwaited,     // no line after it yet, and not older than the limit for unstored events
  kStored,      // "Udalost ulozena - OK"
  kRefused,     // "Udalost neulozena - Error"
  kUnanswered,  // neither: no reply, or a reply without ---OK---; the log cannot tell which
                // (a line of the next pass came first, or the limit passed without one)
};
enum class TablesOutcome {
  kTablesEnd,   // records went down and the pass went on: it ended in TablesEnd
  kNoRecords,   // no record: a reply of 30 bytes or less (no TablesEnd), or still waiting
  kReport,      // a report ended the service in the middle of the transfer
  kCutOff,      // the run ended without a report (stopped, killed) during the transfer
  kUnfinished,  // the log ends in the middle of it: no later line shows that it was finished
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
  EventOutcome outcome = EventOutcome::kAwaited;
};

struct LastTables {
  std::int64_t time = 0;
  int subjects = 0;
  int permissions = 0;
  TablesOutcome outcome = TablesOutcome::kNoRecords;
};

// Events reported in the window, by outcome (awaited ones in none).
struct EventCounts {
  int stored = 0;
  int refused = 0;
  int unanswered = 0;
};

struct InstanceStatus {
  std::string name;
  // The instance's working directory where known (a unit's, a log's), for
  // the advice to run rjcheck there; set by the caller.
  std::string directory;
  State state = State::kRunning;
  std::optional<std::int64_t> since;    // start of the current (or last) run
  std::optional<std::int64_t> stopped;  // when the last run was stopped, if it was
  bool stoppedByManager = false;        // by a stop of its unit, not by Ctrl-C or the quit key
  int runs = 0;
  int restarts = 0;  // runs started after an earlier one, in the window
  bool loop = false;
  std::optional<LastEvent> lastEvent;
  std::optional<std::int64_t> lastStoredEvent;
  // Events after the last stored one (or, with none stored, all read) that
  // were not stored, the awaited last one included, and the first one's time.
  int unstoredEvents = 0;
  std::optional<std::int64_t> unstoredSince;
  bool unstoredTooLong = false;  // unstoredSince longer ago than the limit
  int unstoredLimitMinutes = 0;  // the limit: JudgeOptions::unstoredAfterMinutes
  // The terminal's queue at the first and the last chip report after the last
  // stored event, when it grew while events were not stored.
  std::optional<int> queueGrewFrom;
  std::optional<int> queueGrewTo;
  EventCounts eventsInWindow;
  std::optional<LastTables> lastTables;
  // Table transfers since the last one with records that sent none (a reply
  // of 30 bytes or less): the terminal asked for its tables and got nothing.
  int tablesWithoutRecords = 0;
  std::optional<std::int64_t> lastChange;  // "Synchrnizace tabulek ..."
  // The last "Hodiny RJ nastaveny znovu: <why>": when, and why.
  std::optional<std::int64_t> lastClockSet;
  std::string lastClockWhy;
  std::optional<ChipFigures> lastChip;
  int queueChange = 0;                    // over the window
  int lostChange = 0;                     // over the window; above 0 is an alarm
  std::optional<std::int64_t> lastHeard;  // last line from the terminal (or the run's start)
  bool silenceJudged = false;             // --silent-after given and the instance runs
  bool silent = false;
  std::optional<Report> lastReport;  // the last report in the logs read
  int ignoredLines = 0;              // lines that are no line of the log
  // Not one line of rjlink's console log in it at all (empty, or another
  // file), as opposed to lines only after the time of judgement.
  bool noLogLine = false;
  // Read from a file named on the command line (a console log, by its path
  // or --name), not found in a journal; set by the caller.
  bool namedFile = false;
  // A console log's process, as the caller found it; none for a journal,
  // which knows its runs and stops itself.
  std::optional<ProcessCheck> process;
  // The log says it runs, but its process does not (kEnded), or whether it
  // does cannot be told (a warning).
  bool processGone = false;
  bool processUnknown = false;
  Verdict verdict = Verdict::kOk;
  // Why the verdict is not ok, the gravest first; empty for ok.
  std::vector<std::string> reasons;
};

// Judges one instance from its lines, in the order written. `process`: what
// was found of a console log's process (none: not looked at); it counts only
// when the log says the instance runs. Lines with no rjlink line among them
// are unknown.
InstanceStatus JudgeInstance(std::string name, const std::vector<LogLine>& lines,
                             const JudgeOptions& options,
                             const std::optional<ProcessCheck>& process = std::nullopt);

// Whether a report is a deliberate stop (Ctrl-C, the quit key), not a fault.
bool IsStopReport(const std::string& kind);

// The worst verdict, by the precedence critical > warning > unknown > ok.
// An unknown instance counts in it only when it is a file named on the
// command line that holds no line of rjlink's log (an operator's mistake, so
// such a file beside healthy ones gives unknown); an instance that has not
// logged yet (a unit with no line, lines only after the time of judgement)
// counts not. kUnknown when nothing counts: no instance, or none known.
Verdict OverallVerdict(const std::vector<InstanceStatus>& instances);
// The exit status of a monitoring plugin: 0 ok, 1 warning, 2 critical, 3 unknown.
int ExitStatus(Verdict verdict);

const char* StateName(State state);
const char* VerdictName(Verdict verdict);

}  // namespace rjlink::status
