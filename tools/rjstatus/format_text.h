// rjstatus's table for people: one row per instance, then a few lines on
// each, every text taken from a log or a file name with its control bytes
// written out (rjtools::PrintableText). Pure.
#pragma once

#include <string>
#include <vector>

#include "judge.h"

namespace rjlink::status {

// What the log says of an event's outcome.
const char* EventOutcomeText(EventOutcome outcome);

// The table and the lines on each instance, ending with "verdict: <overall>".
// `unreadableEntries`: lines of a journal export that were no entry.
std::string FormatText(const std::vector<InstanceStatus>& instances, int unreadableEntries);

}  // namespace rjlink::status
