/*
 * Writes the judged instances as gauges in the Prometheus text format. kFamilies is a table in
 * which each row pairs a metric's name and help with a function that draws zero or more samples
 * from one InstanceStatus. FormatMetrics walks it family by family and, within a family, instance
 * by instance, so that samples stay grouped under their HELP and TYPE lines. The row functions
 * give only extra labels and raw numbers; FormatMetrics adds the name label and converts times. A
 * new metric for each instance needs just a new row.
 */
#include "format_metrics.h"

#include "format_json.h"
#include "text.h"

namespace rjlink::status {

namespace {

// One sample: extra labels (already escaped, "key=\"value\"") and its value.
struct Sample {
  // Empty when a family has one sample per instance; FormatMetrics then leaves out the comma after
  // the name label. It is written out as it stands, so a row function must escape what it puts
  // here.
  std::string labels;
  std::int64_t value = 0;
};

struct Family {
  const char* name;
  const char* help;
  // Must be true for a family whose samples are times, or its values are off by the time zone's
  // offset.
  bool isTime;  // local seconds, written as epoch seconds
  // A plain function pointer, so the lambdas in kFamilies cannot capture anything.
  std::vector<Sample> (*samples)(const InstanceStatus&);
};

std::vector<Sample> One(std::int64_t value) { return {Sample{"", value}}; }
template <typename T>
std::vector<Sample> IfKnown(const std::optional<T>& value) {
  // No sample rather than 0, which as a timestamp would read as 1970.
  if (!value) return {};
  return One(*value);
}

// A State missing from this list would leave an instance in that state with 0 in all its
// rjlink_state samples. The outcomes below have the same rule.
constexpr State kStates[] = {State::kRunning, State::kStopped, State::kEnded, State::kRestarting};
constexpr TablesOutcome kTablesOutcomes[] = {TablesOutcome::kTablesEnd, TablesOutcome::kNoRecords,
                                             TablesOutcome::kReport, TablesOutcome::kCutOff,
                                             TablesOutcome::kUnfinished};

// Rows are written in this order. The state and table outcome families give a sample for each
// listed value, 1 for the present one and 0 for the rest, so a series falls to 0 on a change
// instead of disappearing.
const Family kFamilies[] = {
    {"rjlink_up",
     "1 while the rjlink instance runs; 0 when it was stopped, has ended or restarts in a loop.",
     false, [](const InstanceStatus& s) { return One(s.state == State::kRunning ? 1 : 0); }},
    {"rjlink_state",
     "1 for the instance's state (running, stopped, ended, restarting), 0 for the others.", false,
     [](const InstanceStatus& s) {
       // An ended instance gives running 0, stopped 0, ended 1 and restarting 0.
       std::vector<Sample> out;
       for (State state : kStates)
         out.push_back(
             Sample{std::string("state=\"") + StateName(state) + "\"", s.state == state ? 1 : 0});
       return out;
     }},
    {"rjlink_verdict", "rjstatus's verdict: 0 ok, 1 warning, 2 critical, 3 unknown.", false,
     [](const InstanceStatus& s) { return One(VerdictValue(s.verdict)); }},
    {"rjlink_restarts_total",
     "Starts of the instance after an earlier run, in the 24 hours before the judgement.", false,
     [](const InstanceStatus& s) { return One(s.restarts); }},
    {"rjlink_last_event_timestamp_seconds",
     "Time of the last event the terminal reported, stored or not.", true,
     [](const InstanceStatus& s) {
       return s.lastEvent ? One(s.lastEvent->time) : std::vector<Sample>{};
     }},
    {"rjlink_last_stored_event_timestamp_seconds",
     "Time of the last event the web application stored (Udalost ulozena - OK).", true,
     [](const InstanceStatus& s) { return IfKnown(s.lastStoredEvent); }},
    {"rjlink_unstored_events",
     "Events since the last stored one that were not stored (refused, no usable reply, or "
     "awaiting it).",
     false, [](const InstanceStatus& s) { return One(s.unstoredEvents); }},
    {"rjlink_events",
     "Events the terminal reported in the 24 hours before the judgement, by outcome: stored, "
     "refused (Udalost neulozena - Error), unanswered (no reply, or a reply without ---OK---).",
     false,
     [](const InstanceStatus& s) {
       return std::vector<Sample>{{"outcome=\"stored\"", s.eventsInWindow.stored},
                                  {"outcome=\"refused\"", s.eventsInWindow.refused},
                                  {"outcome=\"unanswered\"", s.eventsInWindow.unanswered}};
     }},
    {"rjlink_last_tables_timestamp_seconds", "Time of the last table request of the terminal.",
     true,
     [](const InstanceStatus& s) {
       return s.lastTables ? One(s.lastTables->time) : std::vector<Sample>{};
     }},
    {"rjlink_last_tables_outcome",
     "1 for the outcome of the last table transfer (tables_end, no_records: a reply of 30 bytes "
     "or less, report: a report ended rjlink during it, cut_off: its run ended without one, "
     "unfinished: the log ends in the middle of it), 0 for the others.",
     false,
     [](const InstanceStatus& s) {
       std::vector<Sample> out;
       // Without a transfer there is no last outcome, and five samples of 0 would look like an
       // outcome outside the list.
       if (!s.lastTables) return out;
       for (TablesOutcome o : kTablesOutcomes)
         out.push_back(Sample{std::string("outcome=\"") + TablesOutcomeName(o) + "\"",
                              s.lastTables->outcome == o ? 1 : 0});
       return out;
     }},
    {"rjlink_tables_without_records",
     "Table transfers in a row, up to the last, that sent the terminal no record.", false,
     [](const InstanceStatus& s) { return One(s.tablesWithoutRecords); }},
    {"rjlink_terminal_queue", "Events waiting in the terminal (Fronta) at its last chip report.",
     false,
     [](const InstanceStatus& s) {
       return s.lastChip ? One(s.lastChip->queue) : std::vector<Sample>{};
     }},
    {"rjlink_terminal_lost_events",
     "The terminal's lost-event count (LostUD) at its last chip report.", false,
     [](const InstanceStatus& s) {
       return s.lastChip ? One(s.lastChip->lostUD) : std::vector<Sample>{};
     }},
    {"rjlink_terminal_lost_events_rise",
     "How much the terminal's lost-event count (LostUD) rose in the 24 hours before the judgement.",
     false,
     [](const InstanceStatus& s) {
       return s.lastChip ? One(s.lostChange) : std::vector<Sample>{};
     }},
    {"rjlink_terminal_silent",
     "1 when the terminal said nothing for longer than rjstatus's --silent-after (inside its "
     "--hours); only when that is judged.",
     false,
     [](const InstanceStatus& s) {
       // The row gives no sample when silence was not judged, so a 0 means that the terminal was
       // checked and had been heard in time.
       return s.silenceJudged ? One(s.silent ? 1 : 0) : std::vector<Sample>{};
     }},
};

}  // namespace

int VerdictValue(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return 0;
    case Verdict::kWarning:
      return 1;
    case Verdict::kCritical:
      return 2;
    // Unknown shares the return below with any unlisted value. It lies above critical, so an alert
    // on 2 or more fires for it too.
    case Verdict::kUnknown:
      break;
  }
  return 3;
}

std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  // Going byte by byte is enough: in UTF-8 the bytes of a longer character are all 0x80 or above
  // and cannot be mistaken for a backslash, a quote or a line feed.
  for (char c : rjtools::AsUtf8(text)) {
    // One pass handles all three characters, so a backslash added for a quote is not doubled
    // again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatMetrics(const std::vector<InstanceStatus>& instances,
                          std::int64_t (*toEpoch)(std::int64_t), std::int64_t judgementTime) {
  int found = 0;
  // Eight instances of which one has the verdict unknown give 7.
  for (const InstanceStatus& s : instances) found += s.verdict == Verdict::kUnknown ? 0 : 1;
  std::string out =
      "# HELP rjstatus_last_run_timestamp_seconds Time of rjstatus's last judgement.\n"
      "# TYPE rjstatus_last_run_timestamp_seconds gauge\n"
      "rjstatus_last_run_timestamp_seconds " +
      std::to_string(toEpoch(judgementTime)) +
      "\n"
      "# HELP rjstatus_logs_found rjlink instances whose log rjstatus found and judged; 0 when "
      "it found none.\n"
      "# TYPE rjstatus_logs_found gauge\n"
      "rjstatus_logs_found " +
      std::to_string(found) + "\n";
  for (const Family& f : kFamilies) {
    out += std::string("# HELP ") + f.name + " " + f.help + "\n";
    out += std::string("# TYPE ") + f.name + " gauge\n";
    for (const InstanceStatus& s : instances) {
      const bool onlyVerdict = s.verdict == Verdict::kUnknown;
      // The string_view makes this a comparison of text; two const char* would compare addresses.
      // The other families are skipped because their numbers mean nothing when no log line was
      // judged.
      if (onlyVerdict && std::string_view(f.name) != "rjlink_verdict") continue;
      // The order matters. PrintableText turns an ESC byte into the four characters \x1B, and the
      // escaping then doubles that backslash. The other way round the backslash would stay single,
      // which is no valid escape in a label.
      const std::string name = "name=\"" + EscapeLabelValue(rjtools::PrintableText(s.name)) + "\"";
      for (const Sample& sample : f.samples(s)) {
        const std::int64_t value = f.isTime ? toEpoch(sample.value) : sample.value;
        // Gives, for example, rjlink_up{name="canteen"} 1 without extra labels and
        // rjlink_events{name="canteen",outcome="stored"} 4 with one.
        out += std::string(f.name) + "{" + name + (sample.labels.empty() ? "" : ",") +
               sample.labels + "} " + std::to_string(value) + "\n";
      }
    }
  }
  return out;
}

}  // namespace rjlink::status
