// rjstatus --json: one JSON object on one line, written with nlohmann-json.
// Texts from a log or a file name are made UTF-8 (a stray byte becomes the
// character of its number, rjtools::AsUtf8) and every character beyond ASCII
// and every control character is escaped as \uXXXX. Pure.
#pragma once

#include <string>
#include <vector>

#include "judge.h"

namespace rjlink::status {

// What --json calls an event's outcome: "awaited", "stored", "refused" or
// "unanswered" (no reply, or a reply without ---OK---).
const char* EventOutcomeName(EventOutcome outcome);

// {"verdict": <overall>, "instances": [{"name", "state", "since", "stopped",
// "restarts", "last_event", "last_event_outcome", "last_stored_event",
// "unstored_events", "unstored_since", "queue_grew_from", "queue_grew_to",
// "events_24h": {"stored", "refused", "unanswered"}, "last_tables", "queue",
// "lost_events", "silent", "last_report", "last_report_kind", "advice": [...],
// "verdict"}, ...]} and a line feed. Times are "YYYY-MM-DD HH:MM:SS" in local
// time; null where nothing is known ("silent" is null when silence was not
// judged).
std::string FormatJson(const std::vector<InstanceStatus>& instances);

}  // namespace rjlink::status
