#include "instance/clock_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rjlink {
namespace {

constexpr std::int64_t kHourMs = 60LL * 60 * 1000;
constexpr int kWinter = 3600;  // Europe/Prague, CET
constexpr int kSummer = 7200;  // CEST

// Looks taken one after another, each a steady step after the one before
// with the wall clock moved by `wallStep` and the offset given.
struct Look {
  std::int64_t steadyStepMs;
  std::int64_t wallStepSeconds;
  int offset;
};

std::vector<ClockResend> Watch(const std::vector<Look>& looks) {
  ClockWatch watch;
  ClockReading now{1711846800, kWinter, 5000};  // 2024-03-31 01:00 CET, an hour before the change
  NoteClockSet(watch, now);
  std::vector<ClockResend> seen;
  for (const Look& look : looks) {
    now.steadyMs += look.steadyStepMs;
    now.wallSeconds += look.wallStepSeconds;
    now.utcOffsetSeconds = look.offset;
    const ClockResend why = LookAtClock(watch, now);
    if (why != ClockResend::kNone) NoteClockSet(watch, now);
    seen.push_back(why);
  }
  return seen;
}

TEST(ClockWatch, SaysWhenAndWhyTheTerminalsClockIsSetAgain) {
  using R = ClockResend;
  const struct {
    const char* name;
    std::vector<Look> looks;
    std::vector<ClockResend> expected;
  } cases[] = {
      {"passes with the clocks in step",
       {{200, 0, kWinter}, {1000, 1, kWinter}, {1000, 1, kWinter}},
       {R::kNone, R::kNone, R::kNone}},
      {"daylight saving begins, once",
       {{kHourMs, 3600, kSummer}, {1000, 1, kSummer}},
       {R::kOffsetChanged, R::kNone}},
      {"daylight saving ends",
       {{1000, 1, kSummer}, {kHourMs, 3600, kWinter}},
       {R::kOffsetChanged, R::kOffsetChanged}},
      {"a step forward and one back",
       {{1000, 61, kWinter}, {1000, -59, kWinter}},
       {R::kClockStepped, R::kClockStepped}},
      {"drift of a few seconds is no step",
       {{1000, 6, kWinter}, {1000, -4, kWinter}},
       {R::kNone, R::kNone}},
      {"a day after the last setting",
       {{kClockResendPeriodMs - 1000, (kClockResendPeriodMs - 1000) / 1000, kWinter},
        {1000, 1, kWinter},
        {1000, 1, kWinter}},
       {R::kNone, R::kDaily, R::kNone}},
      {"a setting for another reason starts the day again",
       {{kHourMs, 3700, kWinter},
        {kClockResendPeriodMs - 1000, (kClockResendPeriodMs - 1000) / 1000, kWinter},
        {1000, 1, kWinter}},
       {R::kClockStepped, R::kNone, R::kDaily}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Watch(c.looks), c.expected);
  }
}

// The watch's bounds by their values, each at the bound and one past it:
// more than 5 s between the clocks is a step, 24 hours after the last
// setting the daily one is due; an offset change that comes with a step is
// reported as the offset change.
TEST(ClockWatch, TheBoundsByTheirValues) {
  using R = ClockResend;
  constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
  constexpr std::int64_t kDaySeconds = kDayMs / 1000;
  const struct {
    const char* name;
    std::vector<Look> looks;
    std::vector<ClockResend> expected;
  } cases[] = {
      {"5 s ahead is drift, 6 s a step",
       {{1000, 1 + 5, kWinter}, {1000, 1 + 6, kWinter}},
       {R::kNone, R::kClockStepped}},
      {"5 s back is drift, 6 s a step",
       {{1000, 1 - 5, kWinter}, {1000, 1 - 6, kWinter}},
       {R::kNone, R::kClockStepped}},
      {"daylight saving begins with a step", {{1000, 1 + 60, kSummer}}, {R::kOffsetChanged}},
      {"daylight saving ends with a step",
       {{1000, 1, kSummer}, {1000, 1 - 60, kWinter}},
       {R::kOffsetChanged, R::kOffsetChanged}},
      {"a day in quiet passes: not a second early",
       {{kHourMs, 3600, kWinter},
        {kDayMs - kHourMs - 1000, kDaySeconds - 3600 - 1, kWinter},
        {1000, 1, kWinter}},
       {R::kNone, R::kNone, R::kDaily}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Watch(c.looks), c.expected);
  }
}

TEST(ClockWatch, TheFirstLookOnlyStartsTheWatch) {
  ClockWatch watch;
  EXPECT_EQ(LookAtClock(watch, {100, kWinter, 0}), ClockResend::kNone);
  EXPECT_EQ(LookAtClock(watch, {100 + 3600, kWinter, 1000}), ClockResend::kClockStepped);
}

}  // namespace
}  // namespace rjlink
