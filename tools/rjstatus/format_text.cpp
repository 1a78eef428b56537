/*
 * Writes the judgement for a person to read: a table with one row per instance, a block of details
 * for each, a count of unreadable journal entries if there were some, and the overall verdict as
 * the last line. FormatText joins these parts, which are built as separate strings and share no
 * state. Details takes its opening from StateLine and the lines on events from Events, and leaves
 * out lines that do not apply. Names, report messages, reasons and advice go through PrintableText
 * on the way, so control bytes from a log do not reach the terminal.
 */
#include "format_text.h"

#include <algorithm>

#include "advice.h"
#include "text.h"

namespace rjlink::status {

namespace {

using rjtools::PrintableText;

// The pieces appended in order. Used for every line here rather than
// "literal" + std::string, on which g++ 12 at -O3 warns falsely (-Wrestrict).
template <typename... Pieces>
std::string Cat(const Pieces&... pieces) {
  // The fold over the comma operator appends from left to right. append takes no int, so callers
  // pass numbers through std::to_string.
  std::string out;
  (out.append(pieces), ...);
  return out;
}

// Wording for people, apart from the fixed words of TablesOutcomeName that programs read. A new
// outcome needs an entry in both.
const char* TablesOutcomeText(TablesOutcome o) {
  switch (o) {
    case TablesOutcome::kTablesEnd:
      return "TablesEnd";
    case TablesOutcome::kNoRecords:
      return "no records (a reply of 30 bytes or less)";
    case TablesOutcome::kReport:
      return "report mid-transfer";
    case TablesOutcome::kCutOff:
      return "cut off (the run ended without a report)";
    case TablesOutcome::kUnfinished:
      return "unfinished: the log ends in the middle of it (no later line shows its TablesEnd)";
  }
  return "?";
}

// Gives "+3" for 3, "0" for 0 and "-2" for -2; the minus comes from std::to_string.
std::string Signed(int n) { return Cat(n > 0 ? "+" : "", std::to_string(n)); }

std::string TimeOr(const std::optional<std::int64_t>& t, const char* none) {
  return t ? FormatLocalSeconds(*t) : none;
}

std::string Table(const std::vector<InstanceStatus>& instances) {
  // The header is row 0, so its titles count towards the column widths. Each row below must have
  // these ten cells in this order: widths gets its size from this row, and a longer one would
  // index past its end.
  std::vector<std::vector<std::string>> rows = {{"INSTANCE", "STATE", "SINCE", "RESTARTS",
                                                 "LAST EVENT", "LAST STORED", "LAST TABLES",
                                                 "QUEUE", "LOSTUD", "VERDICT"}};
  for (const InstanceStatus& s : instances) {
    std::string queue = "-", lost = "-";
    // Both cells come from the same chip report, so without one both stay "-". A loss count of 5
    // that rose by 3 is shown as "5 (+3)".
    if (s.lastChip) {
      queue = std::to_string(s.lastChip->queue);
      lost = Cat(std::to_string(s.lastChip->lostUD), " (", Signed(s.lostChange), ")");
    }
    rows.push_back({PrintableText(s.name), s.runs > 0 ? StateName(s.state) : "-",
                    TimeOr(s.since, "-"), Cat(std::to_string(s.restarts), s.loop ? " loop" : ""),
                    s.lastEvent ? FormatLocalSeconds(s.lastEvent->time) : "-",
                    TimeOr(s.lastStoredEvent, "-"),
                    s.lastTables ? FormatLocalSeconds(s.lastTables->time) : "-", queue, lost,
                    VerdictName(s.verdict)});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      // Fills up to the widest cell of the column plus two blanks: a cell of 3 in a column of 8 is
      // followed by 7. The last cell gets none, so no line ends in blanks.
      if (c + 1 < row.size()) out.append(widths[c] - row[c].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string ReportText(const Report& r) { return Cat(r.kind, ": ", PrintableText(r.message)); }

std::string Events(const InstanceStatus& s) {
  std::string out;
  if (s.lastEvent)
    out +=
        Cat("  last event ", FormatLocalSeconds(s.lastEvent->time), ", index ",
            std::to_string(s.lastEvent->index), ", ", EventOutcomeText(s.lastEvent->outcome), "\n");
  const EventCounts& c = s.eventsInWindow;
  if (c.stored + c.refused + c.unanswered > 0)
    out += Cat("  events in the last 24 h: ", std::to_string(c.stored), " stored, ",
               std::to_string(c.refused), " refused, ", std::to_string(c.unanswered),
               " without a usable reply\n");
  // Without an event the next line would complain that none was stored, although there was none to
  // store.
  if (!s.lastEvent) return out;
  out += s.lastStoredEvent
             ? Cat("  last stored event ", FormatLocalSeconds(*s.lastStoredEvent), "\n")
             : std::string("  no event stored in the logs read\n");
  if (s.unstoredEvents > 0) {
    // unstoredSince is dereferenced without a test, so the judgement has to set it whenever
    // unstoredEvents is above 0.
    const std::string count = Cat(std::to_string(s.unstoredEvents), " event(s) since ",
                                  FormatLocalSeconds(*s.unstoredSince), " not stored");
    const std::string limit = Cat(std::to_string(s.unstoredLimitMinutes), " minutes");
    // Within the limit the count is a plain remark; past it the same count becomes a warning in
    // capitals.
    out += s.unstoredTooLong ? Cat("  NOT STORED: ", count, ", for longer than ", limit, "\n")
                             : Cat("  ", count, " (not yet for longer than ", limit, ")\n");
  }
  if (s.queueGrewFrom && s.queueGrewTo)
    out += Cat("  QUEUE GROWING: the terminal's queue (Fronta) grew from ",
               std::to_string(*s.queueGrewFrom), " to ", std::to_string(*s.queueGrewTo),
               " while nothing was stored: its events wait in the terminal\n");
  return out;
}

std::string StateLine(const InstanceStatus& s) {
  // Comes first because such an instance still has the state its log last showed, and the next
  // test would print it as running. processGone requires process to be set.
  if (s.processGone)
    return Cat("  NOT RUNNING: its log says it runs, but ", PrintableText(s.process->detail),
               "; the log has no end report (kept without 2>&1, or the process was killed)\n");
  if (s.state == State::kRunning && s.since)
    return Cat("  running since ", FormatLocalSeconds(*s.since), "\n");
  // Tested before the general "ended with" line, so a stop that left a report, such as Control-C,
  // is shown as deliberate. Without a report, or when the manager stopped it, the unit's stop is
  // given as the cause.
  if (s.state == State::kStopped)
    return Cat("  stopped", s.stopped ? Cat(" ", FormatLocalSeconds(*s.stopped)) : std::string(),
               s.stoppedByManager || !s.lastReport
                   ? std::string(" by its unit's stop (systemctl stop)")
                   : Cat(" with ", ReportText(*s.lastReport)),
               ": a deliberate stop, not a fault\n");
  // Only ended and restarting instances get this far with a report.
  if (s.state != State::kRunning && s.lastReport)
    return Cat("  ", s.state == State::kRestarting ? "restarting in a loop, " : "", "ended with ",
               ReportText(*s.lastReport), "\n");
  if (s.state == State::kRestarting) return "  restarting in a loop\n";
  // An ended instance without a report and a running one without a known start get no line here.
  return {};
}

std::string Details(const InstanceStatus& s) {
  std::string out = Cat("\n", PrintableText(s.name), ":\n");
  // Nothing was judged, so counts and times would only mislead; the reasons and the advice are all
  // there is to show.
  if (s.verdict == Verdict::kUnknown) {
    for (const std::string& reason : s.reasons) out += Cat("  ", PrintableText(reason), "\n");
    for (const std::string& advice : InstanceAdvice(s))
      out += Cat("    what to do: ", PrintableText(advice), "\n");
    return out;
  }
  out += StateLine(s);
  // When the process is gone, StateLine has already quoted this detail.
  if (s.process && !s.processGone)
    out += Cat("  process: ", PrintableText(s.process->detail), "\n");
  out += Cat("  runs ", std::to_string(s.runs), ", restarts in the last 24 h ",
             std::to_string(s.restarts), s.loop ? " (a loop)" : "", "\n");
  out += Events(s);
  if (s.lastTables)
    out += Cat("  last tables ", FormatLocalSeconds(s.lastTables->time), ", ",
               std::to_string(s.lastTables->subjects), " subjects, ",
               std::to_string(s.lastTables->permissions), " permissions, ",
               TablesOutcomeText(s.lastTables->outcome), "\n");
  if (s.tablesWithoutRecords > 0)
    out += Cat("  NO TABLES: ", std::to_string(s.tablesWithoutRecords),
               " table transfer(s) in a row sent the terminal no record\n");
  if (s.lastChange) out += Cat("  last change signal ", FormatLocalSeconds(*s.lastChange), "\n");
  if (s.lastClockSet) {
    out += Cat("  terminal's clock last set again ", FormatLocalSeconds(*s.lastClockSet), ": ",
               s.lastClockWhy, "\n");
  }
  if (s.lastChip) {
    const ChipFigures& c = *s.lastChip;
    out += Cat("  last chip report ", FormatLocalSeconds(c.time),
               c.chip.empty() ? std::string() : Cat(", chip ", c.chip), ": queue ",
               std::to_string(c.queue), " (", Signed(s.queueChange), "), free ",
               std::to_string(c.free), ", RAM ", std::to_string(c.ramKb), " kB, NetErr ",
               std::to_string(c.netErr), ", LostUD ", std::to_string(c.lostUD), " (",
               Signed(s.lostChange), " in 24 h)\n");
    // Only a rise is an alarm. A change below 0 appears in the line above and nowhere else.
    if (s.lostChange > 0)
      out += Cat("  ALARM: the terminal lost ", std::to_string(s.lostChange),
                 " more event(s) in the last 24 h (LostUD rising)\n");
  }
  // silent alone is not enough, since the line needs a time to count from.
  if (s.silent && s.lastHeard)
    out +=
        Cat("  SILENT: nothing from the terminal since ", FormatLocalSeconds(*s.lastHeard), "\n");
  if (s.lastReport) {
    const Report& r = *s.lastReport;
    out += Cat("  last report", r.time ? Cat(" ", FormatLocalSeconds(*r.time)) : std::string(),
               ": ", ReportText(r), r.midTransfer ? " (during a table transfer)" : "", "\n");
  }
  // The word before each reason is the verdict of the whole instance, not a weight of that single
  // reason.
  for (const std::string& reason : s.reasons)
    out += Cat("  ", VerdictName(s.verdict), ": ", PrintableText(reason), "\n");
  for (const std::string& advice : InstanceAdvice(s))
    out += Cat("    what to do: ", PrintableText(advice), "\n");
  // Counts lines of this instance's own log; the unreadable journal entries in FormatText are
  // counted for the whole run.
  if (s.ignoredLines > 0)
    out +=
        Cat("  ", std::to_string(s.ignoredLines), " line(s) ignored: not lines of rjlink's log\n");
  return out;
}

}  // namespace

const char* EventOutcomeText(EventOutcome outcome) {
  switch (outcome) {
    case EventOutcome::kAwaited:
      return "reply awaited";
    case EventOutcome::kStored:
      return "stored";
    case EventOutcome::kRefused:
      return "not stored (Error)";
    case EventOutcome::kUnanswered:
      return "not stored: no reply, or a reply without ---OK---";
  }
  return "?";
}

std::string FormatText(const std::vector<InstanceStatus>& instances, int unreadableEntries) {
  std::string out = Table(instances);
  for (const InstanceStatus& s : instances) out += Details(s);
  if (unreadableEntries > 0)
    out += Cat("\n", std::to_string(unreadableEntries),
               " journal line(s) ignored: not a journal entry\n");
  // Written also for an empty list: the output is then the header row and the verdict "unknown",
  // with a line on unreadable entries between them if there were some.
  out += Cat("\nverdict: ", VerdictName(OverallVerdict(instances)), "\n");
  return out;
}

}  // namespace rjlink::status
