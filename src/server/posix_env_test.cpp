#include "server/posix_env.h"

#include <gtest/gtest.h>
#include <time.h>

namespace rjlink {
namespace {

// The broken-down time of a date as the C library makes it (timegm fills in
// tm_wday), so that the conversion is checked against known weekdays.
struct tm BrokenDown(int year, int month, int day, int hour, int minute, int second) {
  struct tm in {};
  in.tm_year = year - 1900;
  in.tm_mon = month - 1;
  in.tm_mday = day;
  in.tm_hour = hour;
  in.tm_min = minute;
  in.tm_sec = second;
  time_t when = timegm(&in);
  struct tm out {};
  gmtime_r(&when, &out);
  return out;
}

TEST(LocalTimeFromTm, KnownDatesAndTheirWeekdays) {
  struct Case {
    int year, month, day, hour, minute, second;
    int weekday;  // 1 = Monday ... 7 = Sunday
  };
  const Case cases[] = {
      {2024, 3, 10, 7, 5, 9, 7},      // a Sunday
      {2024, 3, 11, 0, 0, 0, 1},      // the Monday after it
      {2024, 2, 29, 12, 30, 45, 4},   // a leap day, a Thursday
      {2023, 12, 31, 23, 59, 59, 7},  // the year ends on a Sunday ...
      {2024, 1, 1, 0, 0, 0, 1},       // ... and the next begins on a Monday
      {1999, 12, 31, 23, 59, 59, 5}, {2000, 1, 1, 0, 0, 0, 6},
      {2100, 3, 1, 6, 0, 0, 1},  // 2100 is no leap year
      {2255, 12, 31, 18, 0, 0, 1},   {2256, 1, 1, 1, 2, 3, 2},
      {2026, 12, 16, 4, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    LocalTime t = LocalTimeFromTm(BrokenDown(c.year, c.month, c.day, c.hour, c.minute, c.second));
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, c.second);
    EXPECT_EQ(t.weekday, c.weekday);
  }
}

// Every tm_wday value, without the calendar in between.
TEST(LocalTimeFromTm, SundayIsSevenNeverZero) {
  const int expected[] = {7, 1, 2, 3, 4, 5, 6};  // tm_wday 0 (Sunday) ... 6 (Saturday)
  for (int wday = 0; wday < 7; ++wday) {
    struct tm tm {};
    tm.tm_wday = wday;
    EXPECT_EQ(LocalTimeFromTm(tm).weekday, expected[wday]) << "tm_wday " << wday;
  }
}

}  // namespace
}  // namespace rjlink
