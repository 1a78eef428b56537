// How long rjlink would wait for a reply, judged by what the terminal waits
// for meanwhile: rjlink is single-threaded, so during every request the
// terminal's frames wait in the line's input queue.
#pragma once

#include <optional>
#include <string>

#include "check.h"

namespace rjcheck {

// The default of --slow: a reply that takes longer is a warning. A judgement,
// not a limit of rjlink's (which waits up to five minutes for each piece of
// data and six for a whole exchange, kExchangeDeadlineMs): past a few seconds
// a person at the terminal notices.
constexpr long long kDefaultSlowMs = 5000;

// What the terminal waits for while rjlink waits for a reply of `kind`.
std::string WhatWaits(ReplyKind kind);

// "0.25 s", "12.0 s", "1 min 5 s": a duration for people.
std::string FormatDuration(long long ms);

// A warning (line 0, code "slow") when the reply took longer than
// `thresholdMs`, naming the time and what waited; nullopt otherwise.
std::optional<Warning> SlowReplyWarning(ReplyKind kind, long long elapsedMs, long long thresholdMs);

}  // namespace rjcheck
