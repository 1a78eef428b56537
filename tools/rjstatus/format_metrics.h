// rjstatus --metrics: the text exposition format of the node exporter's
// textfile collector. Every sample carries the label name="<instance>" (not
// "instance", which Prometheus gives each scraped target and would rename to
// "exported_instance"); instance names are written as the table shows them
// (rjtools::PrintableText), then escaped as the format wants. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "judge.h"

namespace rjlink::status {

// The families, each with its HELP and TYPE line even without a sample; a
// value that is not known is left out, and an instance without a verdict
// (no line of rjlink's log before the time of judgement) has only
// rjlink_verdict 3. Counts over the 24-hour window go up and down, so they are
// gauges. Two samples without the label name come first, also without any
// instance, so that alerts can tell a run that found nothing from one that
// did not run: rjstatus_last_run_timestamp_seconds (`judgementTime`, local
// seconds) and rjstatus_logs_found (instances with a verdict). `toEpoch`
// turns local seconds into seconds since the epoch for the
// *_timestamp_seconds families.
std::string FormatMetrics(const std::vector<InstanceStatus>& instances,
                          std::int64_t (*toEpoch)(std::int64_t), std::int64_t judgementTime);

// A label value: backslash, double quote and line feed escaped; well-formed
// UTF-8 kept, any other byte written as the character of the same number, so
// the value is UTF-8.
std::string EscapeLabelValue(std::string_view text);

// rjlink_verdict's value: 0 ok, 1 warning, 2 critical, 3 unknown.
int VerdictValue(Verdict verdict);

}  // namespace rjlink::status
