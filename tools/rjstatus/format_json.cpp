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
  return value ? Json(*value) : Json(nullptr);
}

Json InstanceObject(const InstanceStatus& s) {
  Json o;
  o["name"] = rjtools::AsUtf8(s.name);
  o["state"] = StateName(s.state);
  o["since"] = Time(s.since);
  o["stopped"] = Time(s.stopped);
  o["restarts"] = s.restarts;
  o["last_event"] = Time(s.lastEvent ? std::optional(s.lastEvent->time) : std::nullopt);
  o["last_event_outcome"] =
      s.lastEvent ? Json(EventOutcomeName(s.lastEvent->outcome)) : Json(nullptr);
  o["last_stored_event"] = Time(s.lastStoredEvent);
  o["unstored_events"] = s.unstoredEvents;
  o["unstored_since"] = Time(s.unstoredSince);
  o["queue_grew_from"] = OrNull(s.queueGrewFrom);
  o["queue_grew_to"] = OrNull(s.queueGrewTo);
  o["events_24h"] = Json{{"stored", s.eventsInWindow.stored},
                         {"refused", s.eventsInWindow.refused},
                         {"unanswered", s.eventsInWindow.unanswered}};
  o["last_tables"] = Time(s.lastTables ? std::optional(s.lastTables->time) : std::nullopt);
  o["queue"] = s.lastChip ? Json(s.lastChip->queue) : Json(nullptr);
  o["lost_events"] = s.lastChip ? Json(s.lastChip->lostUD) : Json(nullptr);
  o["silent"] = s.silenceJudged ? Json(s.silent) : Json(nullptr);
  o["last_report"] = s.lastReport ? Json(rjtools::AsUtf8(s.lastReport->message)) : Json(nullptr);
  o["last_report_kind"] = s.lastReport ? Json(s.lastReport->kind) : Json(nullptr);
  Json advice = Json::array();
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
  return "?";
}

std::string FormatJson(const std::vector<InstanceStatus>& instances) {
  Json root;
  root["verdict"] = VerdictName(OverallVerdict(instances));
  root["instances"] = Json::array();
  for (const InstanceStatus& s : instances) root["instances"].push_back(InstanceObject(s));
  return root.dump(-1, ' ', /*ensure_ascii=*/true) + "\n";
}

}  // namespace rjlink::status
