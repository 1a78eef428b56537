// rjstatus's reading of its two sources over arbitrary bytes: a journal
// export (journalctl -o json, one entry a line, grouped by unit by the
// program's own AddJournalExport) and one instance's saved console log
// (named as given, a name that may hold any byte). The first byte picks the
// source kind, the time of judgement, the silence bound (with or without
// working hours), the limit for unstored events and whether a name comes
// first; the input's length picks what the process check of a console log
// found. The rest is the source. Checks: the judgement's own rules hold (a
// verdict only with a run, an ended or looping instance or events unstored
// too long are critical, a stopped one is not, restarts within the runs, the
// unstored events after the last stored one, a process gone only for a log
// that said it runs, reasons and advice exactly when not ok), a line that is no line of the
// log is counted as ignored and changes nothing else, the JSON output is
// strict ASCII JSON with the keys and values it promises, the metrics parse
// as the text exposition format with escaped label values, no output form
// holds a raw control byte, and the exit status follows the overall verdict.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advice.h"
#include "calendar.h"
#include "format_json.h"
#include "format_metrics.h"
#include "format_text.h"
#include "fuzz_support.h"
#include "journal.h"
#include "json_reader.h"
#include "judge.h"
#include "sources.h"
#include "text.h"

using namespace rjlink::status;
using rjlink::fuzz::Check;
using rjlink::testing::JsonValue;

namespace {

// Times of judgement: a working day's morning, a year before any stamp a
// short input can write, and the far end of the stamps' range.
std::int64_t JudgementTime(unsigned which) {
  // Only the low two bits count, so the caller can pass the mode byte shifted right without
  // masking it. Value 3 falls to the default case, and every input byte picks one of the four
  // times.
  switch (which & 3) {
    case 0:
      return LocalSeconds(2024, 3, 10, 7, 5, 9);
    case 1:
      return LocalSeconds(1970, 1, 1, 0, 0, 0);
    case 2:
      return LocalSeconds(2024, 3, 11, 0, 0, 0);
    default:
      return LocalSeconds(9999, 12, 31, 23, 59, 59);
  }
}
// Four entries for a two-bit index, so any mode byte stays within the table; a change of length
// needs a change of the mask in LLVMFuzzerTestOneInput. The values are minutes, and with 0 no
// instance may be judged silent.
const int kSilentAfter[] = {0, 1, 60, 100000};
// Minutes, picked by the top bit of the mode byte: clear gives 15, or 900 seconds, and set gives
// 1.
const int kUnstoredAfter[] = {15, 1};

// The harness has no time zone: local seconds are epoch seconds.
std::int64_t Identity(std::int64_t t) { return t; }

// Splits at line feeds and keeps empty lines in the middle, but yields none after a final line
// feed: "a\n\nb\n" gives "a", "" and "b". A last line without a line feed counts as a line, and
// empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // Without a last line feed, end is the text's size and start lands one past it, which ends the
    // loop before another substr is taken.
    start = end + 1;
  }
  return lines;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    std::size_t n = rjtools::Utf8SequenceLength(text, i);
    if (n == 0) return false;
    // The loop's own ++i steps over one byte, so only the other n - 1 bytes of the sequence are
    // skipped here.
    i += n - 1;
  }
  return true;
}

// Text a terminal shows as it is: no C0 control byte but the line feed, no
// DEL, valid UTF-8 without the C1 controls.
bool ShowsAsItIs(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) continue;
    if (c < 0x80) return false;
    const std::size_t n = rjtools::Utf8SequenceLength(text, i);
    // The C1 controls U+0080 to U+009F are written in UTF-8 as C2 80 to C2 9F, so they pass as
    // valid sequences and need this test. The length is tested first: a lead byte C2 with a valid
    // sequence has a second byte to read.
    if (n == 0 || (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F)) return false;
    i += n - 1;
  }
  return true;
}

bool OneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (value == a) return true;
  return false;
}

// The judgement's rules that hold whatever the lines.
void CheckJudgement(const InstanceStatus& s, const std::vector<LogLine>& lines,
                    const JudgeOptions& options) {
  Check(s.ignoredLines >= 0 && static_cast<std::size_t>(s.ignoredLines) <= lines.size(),
        "more lines ignored than read");
  Check(s.runs >= 0 && static_cast<std::size_t>(s.runs) <= lines.size(), "more runs than lines");
  // Holds in both directions: no run read means unknown, and any run read means a real verdict.
  // The rules below the early return therefore all speak of an instance with at least one run.
  Check((s.verdict == Verdict::kUnknown) == (s.runs == 0),
        "a verdict without a run, or none with one");
  if (s.runs == 0) return;
  // The first run is not a restart, so three runs allow at most two. Fewer are accepted, since not
  // every new run has to count as one.
  Check(s.restarts >= 0 && s.restarts <= s.runs - 1, "restarts beyond the runs read");
  Check(!s.loop || s.state == State::kRestarting, "a loop not shown as restarting");
  Check(!s.silent || options.silentAfterMinutes > 0, "silent without a silence bound");
  Check(!s.silent || s.state == State::kRunning,
        "silence judged on an instance that is not running");
  // Silence has its own flag for having been judged at all, which lets the JSON tell "not silent"
  // from "not judged"; a silent instance must carry both flags.
  Check(!s.silent || s.silenceJudged, "silent without silence judged");
  const bool down = s.state == State::kEnded || s.state == State::kRestarting;
  const bool warned =
      s.silent || s.lostChange > 0 || s.tablesWithoutRecords > 0 || s.processUnknown;
  // Works the verdict out again from the single findings, the gravest first. A running instance
  // with lostChange 2 is a warning; the same instance with unstoredTooLong set is critical. A
  // stopped one is not down, so being stopped alone leaves it ok.
  Verdict expected = (down || s.unstoredTooLong) ? Verdict::kCritical
                     : warned                    ? Verdict::kWarning
                                                 : Verdict::kOk;
  Check(s.verdict == expected,
        "the verdict does not follow from state, unstored events, silence, LostUD, tables "
        "without records and the process");
  Check(s.reasons.empty() == (s.verdict == Verdict::kOk), "reasons without a fault, or none");
  Check(s.verdict == Verdict::kOk || !InstanceAdvice(s).empty(), "a fault without advice");
  // A process counts as gone only if a check was made and gave a definite finding other than
  // running. An unknown finding is kept apart as processUnknown, which the next check ties to a
  // running state and which only warns.
  Check(!s.processGone || (s.state == State::kEnded && s.process.has_value() &&
                           s.process->finding != ProcessFinding::kRuns &&
                           s.process->finding != ProcessFinding::kUnknown),
        "a process gone without a check that found it gone, or for a log that did not run");
  Check(!s.processUnknown || (s.state == State::kRunning && s.process.has_value() &&
                              s.process->finding == ProcessFinding::kUnknown),
        "a process not found for an instance not running");
  // The count may be above zero only while the latest transfer is known and brought neither
  // subjects nor permissions. A last transfer with even one record must leave it at zero.
  Check(s.tablesWithoutRecords >= 0 &&
            (s.tablesWithoutRecords == 0 ||
             (s.lastTables && s.lastTables->subjects + s.lastTables->permissions == 0)),
        "transfers without records counted while the last had records");
  // A process that is gone cannot finish its transfer any more, so the outcome must have moved on
  // from kUnfinished once processGone is set.
  Check(!s.processGone || !s.lastTables || s.lastTables->outcome != TablesOutcome::kUnfinished,
        "a transfer left unfinished by a process that is gone");
  Check(!s.stopped || s.state == State::kStopped, "a stop time on a run not stopped");
  Check(!s.stoppedByManager || s.state == State::kStopped, "stopped by the manager, not stopped");
  // The count and the time of the first unstored event come and go together. The limit checks that
  // follow read the time and build on this rule.
  Check(s.unstoredEvents >= 0 && (s.unstoredEvents > 0) == s.unstoredSince.has_value(),
        "unstored events without their time, or a time without them");
  // The bound is strict and in seconds: with 15 minutes, an age of 900 seconds is still within the
  // limit and 901 is beyond it. This check covers a flag set too early, the next one a flag not
  // set when it was due.
  Check(!s.unstoredTooLong ||
            options.now - *s.unstoredSince > std::int64_t{options.unstoredAfterMinutes} * 60,
        "unstored too long within the limit");
  if (s.unstoredSince &&
      options.now - *s.unstoredSince > std::int64_t{options.unstoredAfterMinutes} * 60)
    Check(s.unstoredTooLong, "unstored beyond the limit not judged so");
  // (Stamps may go back, the clock set back: order, not time.)
  Check(!s.lastStoredEvent || s.lastEvent, "a stored event without a last event");
  // Both sides are compared as truth values: a last event that was stored leaves nothing unstored
  // after it, and a last event refused or unanswered means at least one is.
  Check(!s.lastEvent || (s.lastEvent->outcome == EventOutcome::kStored) == (s.unstoredEvents == 0),
        "the last event stored, yet events unstored after it (or the reverse)");
  // Start and end of the growth are both present or both absent, and the end must be strictly
  // greater: from 5 to 5 is no growth. Growth is reported only while events stay unstored.
  Check(s.queueGrewFrom.has_value() == s.queueGrewTo.has_value() &&
            (!s.queueGrewTo || (*s.queueGrewTo > *s.queueGrewFrom && s.unstoredEvents > 0)),
        "a queue said to grow that did not, or while events were stored");
  const EventCounts& c = s.eventsInWindow;
  // An event needs at least one line of its own, so the three outcomes together cannot exceed the
  // lines read. Each count is widened before the sum, which keeps the addition out of int.
  Check(c.stored >= 0 && c.refused >= 0 && c.unanswered >= 0 &&
            static_cast<std::size_t>(c.stored) + static_cast<std::size_t>(c.refused) +
                    static_cast<std::size_t>(c.unanswered) <=
                lines.size(),
        "more events counted than lines");
  // Ties the ignored count to the findings: if every line was ignored, there is nothing left that
  // an event, transfer, chip report, change or report could have come from.
  if (static_cast<std::size_t>(s.ignoredLines) == lines.size())
    Check(!s.lastEvent && !s.lastTables && !s.lastChip && !s.lastChange && !s.lastReport,
          "a finding taken from a line counted as ignored");
  // Strictly fewer than the lines, because the table request takes a line itself: ten lines can
  // hold at most nine records.
  if (s.lastTables)
    Check(s.lastTables->subjects >= 0 && s.lastTables->permissions >= 0 &&
              static_cast<std::size_t>(s.lastTables->subjects) +
                      static_cast<std::size_t>(s.lastTables->permissions) <
                  lines.size(),
          "more records counted than lines after the table request");
  // The early and the middle times of judgement put many stamps in the future, and such an event
  // must not be taken as the last one.
  if (s.lastEvent) Check(s.lastEvent->time <= options.now, "an event after the time of judgement");
  if (s.lastChip) {
    Check(s.lastChip->time <= options.now, "a chip report after the time of judgement");
    Check(s.lastChip->lostUD >= 0 && s.lastChip->lostUD <= 255 && s.lastChip->netErr >= 0 &&
              s.lastChip->netErr <= 255,
          "a chip report's byte counter out of 0..255");
    Check(s.lastChip->ramKb == 32 || s.lastChip->ramKb == 64,
          "a RAM size the terminal never reports");
  }
}

// A line that is no line of rjlink's log, put before the first: it must be
// counted as ignored and change nothing else.
void CheckIgnoredLine(const std::string& name, const std::vector<LogLine>& lines,
                      const JudgeOptions& options, const std::optional<ProcessCheck>& process,
                      const InstanceStatus& s) {
  if (s.runs == 0) return;  // with nothing read, the extra line would start the first run
  std::vector<LogLine> more;
  // The added line carries the run number of the first line, so it opens no new run. Reading
  // front() needs a line to be there, which a run count above zero guarantees through
  // CheckJudgement's bound of runs by lines.
  more.push_back(LogLine{lines.front().run, std::nullopt, "# not a line of the log", false});
  more.insert(more.end(), lines.begin(), lines.end());
  InstanceStatus t = JudgeInstance(name, more, options, process);
  Check(t.ignoredLines == s.ignoredLines + 1, "a line of no meaning was not counted as ignored");
  // The expected difference is evened out before comparing, and so is the directory, which the
  // caller sets on s after the judgement and JudgeInstance is not given. What remains different
  // would be an effect of the added line.
  t.ignoredLines = s.ignoredLines;
  t.directory = s.directory;
  // Comparing the two rendered forms covers everything they print without a field by field
  // comparison here. FormatText gets 0 unreadable entries on both sides, so only the instance can
  // differ.
  Check(FormatJson({t}) == FormatJson({s}) && FormatText({t}, 0) == FormatText({s}, 0),
        "a line of no meaning changed the judgement");
}

void CheckJson(const std::string& json, const std::vector<InstanceStatus>& instances) {
  JsonValue root;
  std::string error;
  // The first line feed must also be the last byte, which rules out a line feed inside the text as
  // well as a missing one at the end.
  Check(!json.empty() && json.back() == '\n' && json.find('\n') == json.size() - 1,
        "the JSON output is not one line");
  // The range test works whether char is signed or not: a byte from 0x80 up is either negative and
  // below 0x20, or positive and above 0x7F.
  for (char c : json.substr(0, json.size() - 1))
    Check(c >= 0x20 && c < 0x7F, "the JSON output holds a byte beyond printable ASCII");
  Check(rjlink::testing::ParseJson(json, &root, &error), "the JSON output does not parse");
  Check(root.type == JsonValue::Type::kObject && root.names.size() == 2,
        "JSON: not {verdict, instances}");
  const JsonValue* verdict = root.Find("verdict");
  const JsonValue* list = root.Find("instances");
  // Find gives a pointer that may be null, so it is tested before use. The overall verdict is
  // worked out again from the instances, not taken from the JSON.
  Check(verdict && verdict->type == JsonValue::Type::kString &&
            verdict->string == VerdictName(OverallVerdict(instances)),
        "JSON: the overall verdict");
  Check(list && list->type == JsonValue::Type::kArray && list->array.size() == instances.size(),
        "JSON: one entry per instance");
  // The keys in the exact order FormatJson must write them. A key added, dropped or moved there
  // has to be changed here at the same place, since both the number and the order are compared.
  static const char* const kKeys[] = {"name",
                                      "state",
                                      "since",
                                      "stopped",
                                      "restarts",
                                      "last_event",
                                      "last_event_outcome",
                                      "last_stored_event",
                                      "unstored_events",
                                      "unstored_since",
                                      "queue_grew_from",
                                      "queue_grew_to",
                                      "events_24h",
                                      "last_tables",
                                      "last_tables_outcome",
                                      "last_tables_subjects",
                                      "last_tables_permissions",
                                      "tables_without_records",
                                      "last_clock_set_again",
                                      "last_clock_set_again_why",
                                      "queue",
                                      "lost_events",
                                      "lost_events_rise_24h",
                                      "silent",
                                      "last_report",
                                      "last_report_kind",
                                      "process",
                                      "reasons",
                                      "advice",
                                      "verdict"};
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const JsonValue& v = list->array[i];
    const InstanceStatus& s = instances[i];
    // The number of keys is settled first, so the loop below can index v.names by the positions of
    // kKeys.
    Check(v.type == JsonValue::Type::kObject && v.names.size() == std::size(kKeys),
          "JSON: an instance's keys");
    for (std::size_t k = 0; k < std::size(kKeys); ++k)
      Check(v.names[k] == kKeys[k], "JSON: an instance's keys, in order");
    // An instance's name may hold any byte, while a JSON string holds text, so the value is
    // compared with the name's AsUtf8 form and not with the raw bytes.
    Check(v["name"].type == JsonValue::Type::kString && v["name"].string == rjtools::AsUtf8(s.name),
          "JSON: the name changed");
    // An instance without a run has no state to report and must show null. Otherwise the word has
    // to be one of the four fixed here and also the one for this state, so renaming a state in
    // StateName alone fails.
    Check(s.runs == 0
              ? v["state"].type == JsonValue::Type::kNull
              : v["state"].type == JsonValue::Type::kString &&
                    OneOf(v["state"].string, {"running", "stopped", "ended", "restarting"}) &&
                    v["state"].string == StateName(s.state),
          "JSON: a state out of its values, or one without a run");
    Check(v["reasons"].type == JsonValue::Type::kArray &&
              v["reasons"].array.size() == s.reasons.size(),
          "JSON: reasons");
    Check(v["tables_without_records"].type == JsonValue::Type::kNumber &&
              v["tables_without_records"].number == s.tablesWithoutRecords,
          "JSON: tables_without_records");
    // A string appears exactly when a transfer was seen. The outcome is compared only in that
    // case, since there is no lastTables to read otherwise.
    Check((v["last_tables_outcome"].type == JsonValue::Type::kString) == s.lastTables.has_value() &&
              (!s.lastTables ||
               v["last_tables_outcome"].string == TablesOutcomeName(s.lastTables->outcome)),
          "JSON: last_tables_outcome");
    // lostChange can be read without a chip report, but a 0 there would look like a measured "no
    // rise"; the number is therefore written only when a report exists.
    Check((v["lost_events_rise_24h"].type == JsonValue::Type::kNumber) == s.lastChip.has_value() &&
              (!s.lastChip || v["lost_events_rise_24h"].number == s.lostChange),
          "JSON: lost_events_rise_24h");
    Check((v["process"].type == JsonValue::Type::kObject) == s.process.has_value(),
          "JSON: process");
    Check(v["verdict"].type == JsonValue::Type::kString &&
              OneOf(v["verdict"].string, {"ok", "warning", "critical", "unknown"}) &&
              v["verdict"].string == VerdictName(s.verdict),
          "JSON: an instance's verdict");
    Check(v["restarts"].type == JsonValue::Type::kNumber && v["restarts"].number == s.restarts,
          "JSON: restarts");
    Check(v["unstored_events"].type == JsonValue::Type::kNumber &&
              v["unstored_events"].number == s.unstoredEvents,
          "JSON: unstored_events");
    for (const char* key :
         {"since", "stopped", "last_event", "last_stored_event", "unstored_since", "last_tables"}) {
      // Checks the form alone. For "since" and "stopped" this is the only check of the value; the
      // other four are compared with the instance's own times further down.
      const JsonValue& t = v[key];
      Check(t.type == JsonValue::Type::kNull ||
                (t.type == JsonValue::Type::kString && ParseLocalTime(t.string).has_value()),
            "JSON: a time neither null nor YYYY-MM-DD HH:MM:SS");
    }
    Check((v["last_event"].type == JsonValue::Type::kString) == s.lastEvent.has_value() &&
              (v["last_event_outcome"].type == JsonValue::Type::kString) == s.lastEvent.has_value(),
          "JSON: last_event and its outcome exactly with an event");
    if (s.lastEvent) {
      Check(ParseLocalTime(v["last_event"].string) == s.lastEvent->time, "JSON: last_event");
      Check(v["last_event_outcome"].string == EventOutcomeName(s.lastEvent->outcome),
            "JSON: last_event_outcome");
    }
    // Two optionals are compared, so this covers both cases at once: a null must yield no time and
    // match an unset one, and a written time must read back to the same second.
    Check(ParseLocalTime(v["last_stored_event"].string) == s.lastStoredEvent,
          "JSON: last_stored_event");
    Check(ParseLocalTime(v["unstored_since"].string) == s.unstoredSince, "JSON: unstored_since");
    if (s.lastTables)
      Check(ParseLocalTime(v["last_tables"].string) == s.lastTables->time, "JSON: last_tables");
    const JsonValue& counts = v["events_24h"];
    Check(counts.type == JsonValue::Type::kObject && counts.names.size() == 3 &&
              counts["stored"].number == s.eventsInWindow.stored &&
              counts["refused"].number == s.eventsInWindow.refused &&
              counts["unanswered"].number == s.eventsInWindow.unanswered,
          "JSON: events_24h");
    Check((v["queue"].type == JsonValue::Type::kNumber) == s.lastChip.has_value() &&
              (v["lost_events"].type == JsonValue::Type::kNumber) == s.lastChip.has_value(),
          "JSON: queue and lost_events a number exactly with a chip report");
    if (s.lastChip)
      Check(v["queue"].number == s.lastChip->queue && v["lost_events"].number == s.lastChip->lostUD,
            "JSON: queue or lost_events");
    // Three values are possible: null when silence was not judged, otherwise true or false as in
    // the instance. Writing false for "not judged" would fail here.
    Check((v["silent"].type == JsonValue::Type::kBool) == s.silenceJudged &&
              (v["silent"].type == JsonValue::Type::kBool ||
               v["silent"].type == JsonValue::Type::kNull) &&
              (!s.silenceJudged || v["silent"].boolean == s.silent),
          "JSON: silent");
    const JsonValue& report = v["last_report"];
    Check((report.type == JsonValue::Type::kString) == s.lastReport.has_value() &&
              (report.type == JsonValue::Type::kString || report.type == JsonValue::Type::kNull),
          "JSON: last_report");
    // The report is a piece of the log and may hold bytes that are not UTF-8, so it is compared in
    // its AsUtf8 form, like the name.
    if (s.lastReport)
      Check(report.string == rjtools::AsUtf8(s.lastReport->message) &&
                v["last_report_kind"].string == s.lastReport->kind,
            "JSON: the report changed");
    const JsonValue& advice = v["advice"];
    Check(advice.type == JsonValue::Type::kArray && advice.array.size() == InstanceAdvice(s).size(),
          "JSON: advice");
    // The advice to run rjcheck first, or second after the advice to start a
    // process that is gone.
    const std::size_t unstoredAt = s.processGone ? 1 : 0;
    // The size is tested before the index. With a process gone and events unstored too long, at
    // least two pieces of advice are needed and the second must be the one about unstored events;
    // without a gone process it must be the first.
    Check(!s.unstoredTooLong || (advice.array.size() > unstoredAt &&
                                 advice.array[unstoredAt].string == UnstoredAdvice(s)),
          "JSON: events unstored too long without the advice to run rjcheck");
  }
}

bool IsMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is allowed from the second character on: "a1" is a name, "1a" is not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A quoted label value at `*p` (after its opening quote), unescaped.
std::string LabelValue(const std::string& line, std::size_t* p) {
  std::string value;
  bool closed = false;
  while (*p < line.size()) {
    // The position moves with each byte read, the closing quote included, so on return *p stands
    // just after the value, where the caller looks for a comma or a brace.
    char c = line[(*p)++];
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\') {
      Check(*p < line.size(), "metrics: a label value ends in a backslash");
      char e = line[(*p)++];
      Check(e == '\\' || e == '"' || e == 'n', "metrics: an escape other than \\\\, \\\" or \\n");
      // An escaped n becomes a line feed; a backslash or a quote stands for itself. The caller
      // needs this unescaped form to compare the value with an instance's name.
      value += e == 'n' ? '\n' : e;
    } else {
      value += c;
    }
  }
  // A line that ends inside the value leaves the loop with closed still false. An escaped quote
  // does not set it either.
  Check(closed, "metrics: a label value without its closing quote");
  Check(IsUtf8(value), "metrics: a label value that is not UTF-8");
  return value;
}

// The text exposition format, strictly: "# HELP name text", "# TYPE name
// gauge" before a family's samples, and samples `name{name="...",...} value`
// with only \\, \" and \n escaped in label values and an integer value; the
// name label is an instance's name as the table writes it.
void CheckMetrics(const std::string& metrics, const std::vector<InstanceStatus>& instances) {
  // Empty output passes here, but not the end of this method, which wants rjstatus's own two
  // samples.
  Check(metrics.empty() || metrics.back() == '\n', "metrics: the last line has no line feed");
  Check(ShowsAsItIs(metrics), "metrics: a raw control byte");
  // The family named by the latest TYPE line. Each sample must carry this name, so samples before
  // their TYPE line or mixed between families fail.
  std::string typed;
  std::vector<std::string> families;
  std::size_t known = 0;
  for (const InstanceStatus& s : instances) known += s.verdict != Verdict::kUnknown;
  std::size_t upSamples = 0, verdictSamples = 0, ownSamples = 0;
  for (const std::string& line : SplitLines(metrics)) {
    if (line.rfind("# HELP ", 0) == 0) {
      std::string_view rest = std::string_view(line).substr(7);
      std::size_t blank = rest.find(' ');
      Check(blank != std::string_view::npos && IsMetricName(rest.substr(0, blank)),
            "metrics: a HELP line");
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::string_view rest = std::string_view(line).substr(7);
      std::size_t blank = rest.find(' ');
      Check(blank != std::string_view::npos && IsMetricName(rest.substr(0, blank)) &&
                rest.substr(blank + 1) == "gauge",
            "metrics: a TYPE line");
      typed = std::string(rest.substr(0, blank));
      // A family may be announced once only; a second TYPE line with the same name means its
      // samples were split into two groups.
      for (const std::string& f : families) Check(f != typed, "metrics: a family typed twice");
      families.push_back(typed);
      continue;
    }
    // rjstatus's own samples, about the run: no label.
    if (line.rfind("rjstatus_", 0) == 0) {
      // These lines have no braces, so they are handled before the search for a label: in
      // "rjstatus_logs_found 2" the name ends at the blank and the rest is the value.
      const std::size_t blank = line.find(' ');
      Check(blank != std::string::npos && line.substr(0, blank) == typed,
            "metrics: a sample outside its family");
      Check(typed != "rjstatus_logs_found" || line.substr(blank + 1) == std::to_string(known),
            "metrics: rjstatus_logs_found is not the number of judged instances");
      ++ownSamples;
      continue;
    }
    std::size_t brace = line.find('{');
    // An empty line also ends up here and fails, as it is neither a comment line nor a sample.
    Check(brace != std::string::npos, "metrics: a sample without its label");
    std::string name = line.substr(0, brace);
    Check(IsMetricName(name) && name == typed, "metrics: a sample outside its family");
    constexpr std::string_view kLabel = "{name=\"";
    Check(line.compare(brace, kLabel.size(), kLabel) == 0,
          "metrics: the first label is not name=\"...\"");
    // Position p walks through the rest of the line. In rjlink_up{name="a"} 1 the brace is at 9, p
    // starts at 16 on the a, LabelValue leaves it at 18 on the closing brace, and the number
    // starts at 20.
    std::size_t p = brace + kLabel.size();
    const std::string value = LabelValue(line, &p);
    // Each further label starts at its comma: the label's name lies between the comma and the =";
    // p then jumps over those two characters to the value. LabelValue is called for its checks and
    // to move p past the closing quote.
    while (p < line.size() && line[p] == ',') {
      std::size_t eq = line.find("=\"", p);
      Check(eq != std::string::npos, "metrics: a label without its value");
      const std::string label = line.substr(p + 1, eq - p - 1);
      Check(label == "state" || label == "outcome", "metrics: a label of no family");
      p = eq + 2;
      LabelValue(line, &p);
    }
    Check(line.compare(p, 2, "} ") == 0, "metrics: no \"} \" after the labels");
    std::string_view number = std::string_view(line).substr(p + 2);
    // One leading minus is allowed, but it needs a digit after it: for "-" alone d is 1, equal to
    // the size, and the next check fails.
    std::size_t d = !number.empty() && number[0] == '-' ? 1 : 0;
    Check(number.size() > d, "metrics: a sample without a value");
    for (; d < number.size(); ++d)
      Check(number[d] >= '0' && number[d] <= '9', "metrics: a value that is not an integer");
    bool named = false;
    // One match is enough, since different raw names can have the same printable form. LabelValue
    // has already undone the escapes, so the plain forms are compared.
    for (const InstanceStatus& s : instances)
      named = named || rjtools::PrintableText(s.name) == value;
    Check(named, "metrics: a label value that is no instance's name as the table writes it");
    if (name == "rjlink_up") {
      ++upSamples;
      Check(number == "0" || number == "1", "metrics: rjlink_up neither 0 nor 1");
    }
    if (name == "rjlink_verdict") ++verdictSamples;
  }
  // An instance without a verdict has no rjlink_up sample but still has its rjlink_verdict one.
  // With two judged instances and one unknown, two and three samples are expected.
  Check(upSamples == known, "metrics: not one rjlink_up per judged instance");
  Check(ownSamples == 2, "metrics: rjstatus's own two samples missing, even without an instance");
  Check(verdictSamples == instances.size(), "metrics: not one rjlink_verdict per instance");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The bits of this byte: 0 picks journal or console log, 1 and 2 the time of judgement, 3 and 4
  // the silence bound, 5 a name before the log, 6 working hours, 7 the limit for unstored events.
  // Bit 5 has no effect on a journal. Moving a bit changes what saved inputs test.
  const std::uint8_t mode = data[0];
  const std::string_view text = rjlink::fuzz::Bytes(data + 1, size - 1);
  const bool journal = (mode & 1) != 0;
  JudgeOptions options;
  options.now = JudgementTime(mode >> 1);
  options.silentAfterMinutes = kSilentAfter[(mode >> 3) & 3];
  if ((mode & 0x40) != 0) options.workingHours = ParseWorkingHours("06:00-22:00");
  options.unstoredAfterMinutes = kUnstoredAfter[(mode >> 7) & 1];

  // Instances by name in the order first seen, as rjstatus groups them.
  Sources sources;
  if (journal) {
    AddJournalExport(text, Identity, &sources);
    std::size_t nonEmpty = 0, taken = 0;
    // Empty lines are no entries and are left out, so they cannot hide an entry that was counted
    // twice.
    for (const std::string& line : SplitLines(text)) nonEmpty += !line.empty();
    for (const Instance& i : sources.instances) {
      // Fourteen is the length of "rjlink" plus ".service", so the two parts cannot overlap in a
      // shorter name. The size is also tested before size() - 8 is formed, which would wrap for a
      // short one.
      Check(IsRjlinkUnit(i.name) && i.name.rfind("rjlink", 0) == 0 && i.name.size() >= 14 &&
                i.name.compare(i.name.size() - 8, 8, ".service") == 0,
            "a unit taken for rjlink's that is not");
      Check(i.directory == UnitDirectory(i.name), "a unit's directory");
      taken += i.lines.size();
    }
    // Each line that is not empty may give one log line or one unreadable entry, not both. Fewer
    // are fine, as entries of other units are dropped.
    Check(taken + static_cast<std::size_t>(sources.unreadableEntries) <= nonEmpty,
          "journal lines used or counted twice");
  } else {
    // With bit 5, the saved log's name comes first, ended by a NUL; it may
    // hold any byte.
    std::string name = "rjlink-console";
    std::string_view log = text;
    if ((mode & 0x20) != 0) {
      // The bytes "a", NUL, "b" give the name "a" and the log "b". Without a NUL the whole text is
      // the name and the log is empty, which tests an instance with nothing to read.
      std::size_t end = text.find('\0');
      name = std::string(text.substr(0, end));
      log = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    // With no other log in sources there is no name to clash with, so the name must come back
    // unchanged.
    Check(AddConsoleLog(name, name, "/var/lib/rjlink/x", log, &sources) == name,
          "the only log did not get its name");
  }

  // What the process check of a console log found, by the input's length;
  // a journal's instances are not checked.
  std::optional<ProcessCheck> process;
  constexpr std::size_t kProcessChoices = 6;
  // The size of the whole input is used, the mode byte included. Remainders 0 to 4 are cast to a
  // finding and 5 leaves the check out: 12 bytes give finding 0, 17 bytes give none.
  if (!journal && size % kProcessChoices < kProcessChoices - 1)
    process = ProcessCheck{static_cast<ProcessFinding>(size % kProcessChoices), 4321,
                           "/var/lock/LCK..ttyS0", "the check's detail"};
  std::vector<InstanceStatus> instances;
  for (const Instance& i : sources.instances) {
    instances.push_back(JudgeInstance(i.name, i.lines, options, process));
    // Directory and namedFile are set before the checks, since CheckIgnoredLine renders the
    // instance. CheckJudgement runs ahead of it because its bound on the runs is what makes the
    // first line readable there.
    instances.back().directory = i.directory;
    instances.back().namedFile = i.consoleLog;  // as rjstatus sets it
    CheckJudgement(instances.back(), i.lines, options);
    CheckIgnoredLine(i.name, i.lines, options, process, instances.back());
  }

  Verdict overall = OverallVerdict(instances);
  bool anyKnown = false;
  bool wrongFile = false;  // a named file without a line of the log
  bool grave = false;      // a warning or critical instance
  for (const InstanceStatus& s : instances) {
    Check(!s.noLogLine || s.verdict == Verdict::kUnknown, "no log line but a known verdict");
    anyKnown = anyKnown || s.verdict != Verdict::kUnknown;
    wrongFile = wrongFile || (s.namedFile && s.noLogLine);
    grave = grave || s.verdict == Verdict::kWarning || s.verdict == Verdict::kCritical;
    // The numbers of the verdicts rank ok, warning and critical. Unknown has the highest number
    // without being the worst, so it is kept out of the comparison on both sides.
    if (s.verdict != Verdict::kUnknown && overall != Verdict::kUnknown)
      Check(static_cast<int>(s.verdict) <= static_cast<int>(overall),
            "the overall verdict is not the worst");
  }
  // Unknown is due when nothing was judged, which includes no instance at all, or when a named
  // file held no line of the log and nothing graver was found. An ok instance beside such a file
  // gives unknown; a critical one beside it stays critical.
  Check((overall == Verdict::kUnknown) == (!anyKnown || (wrongFile && !grave)),
        "the overall verdict is unknown where it must not be, or not where it must");
  const int exitStatus = ExitStatus(overall);
  // Indexed by the verdict's number, so it relies on the order of the Verdict values given in the
  // comment. A value added or moved there needs this table changed too.
  static const int kExitOf[] = {0, 1, 2, 3};  // ok, warning, critical, unknown
  Check(exitStatus == kExitOf[static_cast<int>(overall)],
        "the exit status does not follow the verdict");

  CheckJson(FormatJson(instances), instances);
  CheckMetrics(FormatMetrics(instances, Identity, options.now), instances);
  const std::string table = FormatText(instances, sources.unreadableEntries);
  Check(ShowsAsItIs(table), "a raw control byte in the table");
  // The line feed in front makes sure the verdict stands on a line of its own and is not the tail
  // of a longer one.
  const std::string last = std::string("\nverdict: ") + VerdictName(overall) + "\n";
  // The length is compared first, as the subtraction would wrap for a table shorter than the
  // expected ending.
  Check(table.size() >= last.size() &&
            table.compare(table.size() - last.size(), last.size(), last) == 0,
        "the table does not end with the overall verdict");
  return 0;
}
