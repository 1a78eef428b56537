/*
 * Compares each clock reading with the one kept in ClockWatch from the look before, and returns
 * the first reason that applies for setting the clock again.
 */
#include "instance/clock_watch.h"

namespace rjlink {

namespace {

constexpr std::int64_t kMsPerSecond = 1000;

}  // namespace

void NoteClockSet(ClockWatch& watch, const ClockReading& now) {
  watch.watching = true;
  watch.lastLook = now;
  watch.lastSetMs = now.steadyMs;
}

ClockResend LookAtClock(ClockWatch& watch, const ClockReading& now) {
  if (!watch.watching) {
    NoteClockSet(watch, now);
    return ClockResend::kNone;
  }
  const ClockReading last = watch.lastLook;
  // Stored before any return, so an offset change or a step is reported by one look only.
  watch.lastLook = now;
  if (now.utcOffsetSeconds != last.utcOffsetSeconds) return ClockResend::kOffsetChanged;
  // Where the wall clock would be had it run with the steady clock.
  const std::int64_t expected = last.wallSeconds + (now.steadyMs - last.steadyMs) / kMsPerSecond;
  const std::int64_t step = now.wallSeconds - expected;
  if (step > kClockStepLimitSeconds || step < -kClockStepLimitSeconds) {
    return ClockResend::kClockStepped;
  }
  // Stays due on every look until NoteClockSet moves lastSetMs.
  if (now.steadyMs - watch.lastSetMs >= kClockResendPeriodMs) return ClockResend::kDaily;
  return ClockResend::kNone;
}

}  // namespace rjlink
