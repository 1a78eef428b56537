// When the terminal's clock must be set again. The terminal keeps its own
// clock and stamps every event with it; the service sets it at start-up and
// runs for months, through changes of the local UTC offset (daylight saving),
// steps of the machine's clock (an NTP correction, an administrator's `date`)
// and the terminal's own drift. The watch compares each look at the clocks
// with the one before and with the last setting, and says why to set the
// clock again. Pure: the readings come from Env::ReadClock.
#pragma once

#include <cstdint>

#include "common/env.h"

namespace rjlink {

// A step of the wall clock against the steady clock larger than this is a
// step (NTP slews smaller corrections; two looks are a pass or two apart).
constexpr std::int64_t kClockStepLimitSeconds = 5;
// The terminal's own clock drifts by seconds a day: it is set once a day.
constexpr std::int64_t kClockResendPeriodMs = 24LL * 60 * 60 * 1000;

enum class ClockResend {
  kNone,
  kOffsetChanged,  // the local UTC offset changed: daylight saving began or ended
  kClockStepped,   // the wall clock stepped against the steady clock
  kDaily,          // a day has passed since the clock was last set
};

struct ClockWatch {
  bool watching = false;  // false until the first look
  ClockReading lastLook;
  std::int64_t lastSetMs = 0;  // steadyMs when the terminal's clock was last set
};

// Takes `now` as the moment the terminal's clock was set (at start-up, or a
// resend), and as the last look.
void NoteClockSet(ClockWatch& watch, const ClockReading& now);

// Looks at the clocks: why the terminal's clock must be set again since the
// last look (an offset change before a step, a step before the daily
// setting), or kNone. The first look of a watch that never saw a setting
// only starts it. `now` becomes the last look in every case; the caller
// calls NoteClockSet once it has set the clock.
ClockResend LookAtClock(ClockWatch& watch, const ClockReading& now);

}  // namespace rjlink
