/*
 * Turns the time a reply took into a warning. SlowReplyWarning compares it with the threshold and
 * builds the message from FormatDuration, used for both times, and WhatWaits, which words the
 * consequence for the kind of reply.
 */
#include "reply_time.h"

#include <cstdio>

namespace rjcheck {

namespace {

constexpr long long kMsPerSecond = 1000;
constexpr long long kSecondsPerMinute = 60;
// Below this many seconds a duration is shown to a hundredth, below a minute
// to a tenth.
constexpr long long kFineSeconds = 1;

}  // namespace

std::string WhatWaits(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kTables:
      return "the terminal's events wait, and the terminal waits for its tables";
    case ReplyKind::kEvent:
      return "the terminal waits for the event's acknowledgment (EventAck), and its further "
             "events wait";
    case ReplyKind::kChange:
      return "the terminal's events and table requests wait";
  }
  return {};
}

// Rounds below a minute but cuts to whole seconds from there on: 999 ms gives "1.00 s", while
// 65999 ms gives "1 min 5 s".
std::string FormatDuration(long long ms) {
  char text[48];
  if (ms < kFineSeconds * kMsPerSecond) {
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / kMsPerSecond);
  } else if (ms < kSecondsPerMinute * kMsPerSecond) {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / kMsPerSecond);
  } else {
    long long seconds = ms / kMsPerSecond;
    std::snprintf(text, sizeof text, "%lld min %lld s", seconds / kSecondsPerMinute,
                  seconds % kSecondsPerMinute);
  }
  return text;
}

std::optional<Warning> SlowReplyWarning(ReplyKind kind, long long elapsedMs,
                                        long long thresholdMs) {
  if (elapsedMs <= thresholdMs) return std::nullopt;
  return Warning{0, "slow",
                 "the reply took " + FormatDuration(elapsedMs) + " (more than " +
                     FormatDuration(thresholdMs) + "): rjlink waits that long, and meanwhile " +
                     WhatWaits(kind)};
}

}  // namespace rjcheck
