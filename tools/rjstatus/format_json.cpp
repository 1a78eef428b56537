/*
 * Turns judged instances into one line of JSON. FormatJson builds the root object, InstanceObject
 * fills one object per instance, and dump writes the whole tree at the end. Json is the ordered
 * variant, so keys come out in the order they are assigned here, and moving an assignment changes
 * the output. A fact that is not known becomes null instead of being left out, so each instance
 * has the same keys. The name functions after the anonymous namespace turn enum values into the
 * fixed words of the output; the metrics use TablesOutcomeName as well.
 */
#include "format_json.h"

#include <nlohmann/json.hpp>

#include "advice.h"
#include "text.h"

namespace rjlink::status {

namespace {

using Json = nlohmann::ordered_json;

Json Time(const std::optional<std::int64_t>& t) {
  return t ? Json(FormatLocalSeconds(*t)) : Json(nullptr);
}

template <typename T>
Json OrNull(const std::optional<T>& value) {
  // Tests the optional, not the number in it: a queue that grew from 0 is written as 0, not as
  // null.
  return value ? Json(*value) : Json(nullptr);
}

Json InstanceObject(const InstanceStatus& s) {
  Json o;
  o["name"] = rjtools::AsUtf8(s.name);
  // The state is not optional, so a count of 0 runs is what marks it as not known.
  o["state"] = s.runs > 0 ? Json(StateName(s.state)) : Json(nullptr);
  o["since"] = Time(s.since);
  o["stopped"] = Time(s.stopped);
  o["restarts"] = s.restarts;
  // Time takes an optional, so the event's time is wrapped again; without an event nullopt leads
  // to null.
  o["last_event"] = Time(s.lastEvent ? std::optional(s.lastEvent->time) : std::nullopt);
  o["last_event_outcome"] =
      s.lastEvent ? Json(EventOutcomeName(s.lastEvent->outcome)) : Json(nullptr);
  o["last_stored_event"] = Time(s.lastStoredEvent);
  o["unstored_events"] = s.unstoredEvents;
  o["unstored_since"] = Time(s.unstoredSince);
  o["queue_grew_from"] = OrNull(s.queueGrewFrom);
  o["queue_grew_to"] = OrNull(s.queueGrewTo);
  // A braced list whose elements are all pairs that begin with a string becomes an object in
  // nlohmann-json, not an array.
  o["events_24h"] = Json{{"stored", s.eventsInWindow.stored},
                         {"refused", s.eventsInWindow.refused},
                         {"unanswered", s.eventsInWindow.unanswered}};
  o["last_tables"] = Time(s.lastTables ? std::optional(s.lastTables->time) : std::nullopt);
  o["last_tables_outcome"] =
      s.lastTables ? Json(TablesOutcomeName(s.lastTables->outcome)) : Json(nullptr);
  o["last_tables_subjects"] = s.lastTables ? Json(s.lastTables->subjects) : Json(nullptr);
  o["last_tables_permissions"] = s.lastTables ? Json(s.lastTables->permissions) : Json(nullptr);
  o["tables_without_records"] = s.tablesWithoutRecords;
  o["last_clock_set_again"] = Time(s.lastClockSet);
  o["last_clock_set_again_why"] = s.lastClockSet ? Json(s.lastClockWhy) : Json(nullptr);
  o["queue"] = s.lastChip ? Json(s.lastChip->queue) : Json(nullptr);
  o["lost_events"] = s.lastChip ? Json(s.lastChip->lostUD) : Json(nullptr);
  // The rise is a plain number. Without a chip report its 0 would read as a measured "no loss", so
  // null keeps the two cases apart.
  o["lost_events_rise_24h"] = s.lastChip ? Json(s.lostChange) : Json(nullptr);
  o["silent"] = s.silenceJudged ? Json(s.silent) : Json(nullptr);
  o["last_report"] = s.lastReport ? Json(rjtools::AsUtf8(s.lastReport->message)) : Json(nullptr);
  o["last_report_kind"] = s.lastReport ? Json(s.lastReport->kind) : Json(nullptr);
  if (s.process) {
    o["process"] =
        Json{{"finding", ProcessFindingName(s.process->finding)},
             {"pid", s.process->pid > 0 ? Json(s.process->pid) : Json(nullptr)},
             {"lock", s.process->lockPath.empty() ? Json(nullptr)
                                                  : Json(rjtools::AsUtf8(s.process->lockPath))},
             {"detail", rjtools::AsUtf8(s.process->detail)}};
  } else {
    o["process"] = nullptr;
  }
  // Json::array() matters when there is no reason: a default Json would be written as null, not as
  // [].
  Json reasons = Json::array();
  for (const std::string& r : s.reasons) reasons.push_back(rjtools::AsUtf8(r));
  o["reasons"] = std::move(reasons);
  Json advice = Json::array();
  // Advice is not a field of the status but is worked out here, by the same function the text
  // output calls.
  for (const std::string& a : InstanceAdvice(s)) advice.push_back(rjtools::AsUtf8(a));
  o["advice"] = std::move(advice);
  o["verdict"] = VerdictName(s.verdict);
  return o;
}

}  // namespace

const char* EventOutcomeName(EventOutcome outcome) {
  switch (outcome) {
    case EventOutcome::kAwaited:
      return "awaited";
    case EventOutcome::kStored:
      return "stored";
    case EventOutcome::kRefused:
      return "refused";
    case EventOutcome::kUnanswered:
      return "unanswered";
  }
  // The switch has no default, so -Wswitch can point out an enumerator without a word. A value
  // that matches no case ends here.
  return "?";
}

const char* TablesOutcomeName(TablesOutcome outcome) {
  switch (outcome) {
    case TablesOutcome::kTablesEnd:
      return "tables_end";
    case TablesOutcome::kNoRecords:
      return "no_records";
    case TablesOutcome::kReport:
      return "report";
    case TablesOutcome::kCutOff:
      return "cut_off";
    case TablesOutcome::kUnfinished:
      return "unfinished";
  }
  return "?";
}

const char* ProcessFindingName(ProcessFinding finding) {
  switch (finding) {
    case ProcessFinding::kRuns:
      return "runs";
    case ProcessFinding::kNoLock:
      return "no_lock";
    case ProcessFinding::kDead:
      return "dead";
    case ProcessFinding::kNotRjlink:
      return "not_rjlink";
    case ProcessFinding::kUnknown:
      break;
  }
  return "unknown";
}

std::string FormatJson(const std::vector<InstanceStatus>& instances) {
  Json root;
  root["verdict"] = VerdictName(OverallVerdict(instances));
  root["instances"] = Json::array();
  for (const InstanceStatus& s : instances) root["instances"].push_back(InstanceObject(s));
  // An indent of -1 puts everything on one line. dump throws on a string that is not UTF-8, which
  // is why names, messages, reasons and advice go through AsUtf8 first.
  return root.dump(-1, ' ', /*ensure_ascii=*/true) + "\n";
}

}  // namespace rjlink::status
