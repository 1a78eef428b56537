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

// What --json and the metrics call a table transfer's outcome: "tables_end",
// "no_records", "report", "cut_off" or "unfinished".
const char* TablesOutcomeName(TablesOutcome outcome);
// What --json calls a process finding: "runs", "no_lock", "dead",
// "not_rjlink" or "unknown".
const char* ProcessFindingName(ProcessFinding finding);

// {"verdict": <overall>, "instances": [{"name", "state", "since", "stopped",
// "restarts", "last_event", "last_event_outcome", "last_stored_event",
// "unstored_events", "unstored_since", "queue_grew_from", "queue_grew_to",
// "events_24h": {"stored", "refused", "unanswered"}, "last_tables",
// "last_tables_outcome", "last_tables_subjects", "last_tables_permissions",
// "tables_without_records", "queue", "lost_events", "lost_events_rise_24h",
// "silent", "last_report", "last_report_kind", "process": {"finding", "pid",
// "lock", "detail"} (a console log's; null for a journal and when nothing was
// judged), "reasons": [...],
// "advice": [...], "verdict"}, ...]} and a line feed. Times are
// "YYYY-MM-DD HH:MM:SS" in local time; null where nothing is known ("silent"
// is null when silence was not judged, "state" when no line of rjlink's log
// was found). "reasons" and "advice" are never empty when "verdict" is not
// "ok".
std::string FormatJson(const std::vector<InstanceStatus>& instances);

}  // namespace rjlink::status
