// What to do about what rjstatus found: the operator guide's catalogue of
// reports ("Error reports and what to do"), kept here as the one table (the
// guide points to it), and the advice for every other finding. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "judge.h"

namespace rjlink::status {

// What to do about a report. Empty when the report is not in the catalogue.
std::string ReportAdvice(std::string_view kind, std::string_view message, bool midTransfer);

// Events not stored: run rjcheck in the instance's working directory (its
// `directory`, where known), which shows what the server answers to an event.
std::string UnstoredAdvice(const InstanceStatus& s);

// Every piece of advice for an instance, the most urgent first: nothing to
// judge, a process gone, events not stored for too long, the last report's,
// then the warnings' (a process that cannot be checked, LostUD rising, a
// silent terminal, table transfers without records). Never empty when the
// verdict is not ok.
std::vector<std::string> InstanceAdvice(const InstanceStatus& s);

}  // namespace rjlink::status
