// rjstatus's calendar arithmetic. No clock and no time zone here: times are
// "local seconds", the machine's local date and time counted as if it were
// UTC (LocalSeconds), so the stamps of the log compare directly; the program
// converts journal times and the metrics' epoch times at its edge. A day is
// 86400 local seconds, also on the days a clock is put forward or back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rjlink::status {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerMinute = 60;

// Local date and time to the second as seconds since 1970-01-01 0:00:00 of
// the same calendar (no time zone applied).
std::int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second);
// "YYYY-MM-DD HH:MM:SS" (with leading zeros), the form of the output.
std::string FormatLocalSeconds(std::int64_t localSeconds);
// A time of --now: "YYYY-MM-DD HH:MM:SS", or the log's own stamp form
// "2025-12-17 3:24:20" (month, day, hour, minute and second each of one or two
// digits), with a valid date and time and nothing around it.
std::optional<std::int64_t> ParseLocalTime(std::string_view text);

// The log's own stamp, "2024-3-5 7:4:9 " (no leading zeros, each part followed
// by one blank), at the start of `line`. On success sets `rest` to the message
// after it.
std::optional<std::int64_t> ParseStamp(std::string_view line, std::string_view* rest);

// A site's working hours, the same every day, in minutes since midnight:
// from `start` up to `end`. When `end` is before `start` the hours run over
// midnight (22:00-06:00, a night shift).
struct WorkingHours {
  int start = 0;
  int end = 0;
};

// "HH:MM-HH:MM" (hours and minutes of one or two digits; "24:00" is the end
// of the day). Empty for anything else, and for a start equal to the end.
std::optional<WorkingHours> ParseWorkingHours(std::string_view text);

// The seconds of [from, to) that fall inside the working hours; 0 when `to`
// is not after `from`.
std::int64_t WorkingSecondsBetween(std::int64_t from, std::int64_t to, const WorkingHours& hours);

}  // namespace rjlink::status
