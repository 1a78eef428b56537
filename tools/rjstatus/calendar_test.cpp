/*
 * Checks the parsing and printing of local times, the parsing of working hours and the counting of
 * working seconds, mostly through tables of cases. Good times are parsed and then printed again,
 * so both directions of the date arithmetic are held against each other, and a few fixed second
 * counts tie them to 1970. The bad texts guard the strictness of the formats. The counting cases
 * build their times with the same parser, so a fault there shows up in them too.
 */
#include "calendar.h"

#include <gtest/gtest.h>

namespace rjlink::status {
namespace {

// value() throws on a text that does not parse, so a mistyped time in a case fails the test
// instead of being counted as some other moment.
std::int64_t At(const char* text) { return ParseLocalTime(text).value(); }

TEST(StatusCalendar, StampsAreTheLogsOwnFormOnly) {
  std::string_view rest;
  auto t = ParseStamp("2024-3-5 7:4:9 RJ zada", &rest);
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatLocalSeconds(*t), "2024-03-05 07:04:09");
  EXPECT_EQ(rest, "RJ zada");
  ASSERT_TRUE(ParseStamp("2024-12-31 23:59:59 x", &rest));
  EXPECT_EQ(FormatLocalSeconds(*ParseStamp("2024-2-29 0:0:0 ", &rest)), "2024-02-29 00:00:00");
  // Most of these depart from the stamp in one place: a leading zero, the missing blank after the
  // seconds, a month, day, hour or minute out of range, or no seconds at all.
  for (const char* bad : {"2024-03-05 7:4:9 x", "2024-3-5 07:4:9 x", "2024-3-5 7:4:9x",
                          "2024-13-5 7:4:9 x", "2023-2-29 7:4:9 x", "2024-3-5 24:0:0 x",
                          "2024-3-5 7:60:0 x", "2024-3-5 7:4 x", "Fronta 1 , Free 2", ""}) {
    EXPECT_FALSE(ParseStamp(bad, &rest)) << bad;
  }
}

// --now takes the output's padded form and the log's own unpadded stamp, so
// a time copied from either works.
TEST(StatusCalendar, NowIsPaddedOrTheLogsStampAndRoundTrips) {
  // These include the first second accepted and the leap day of 2000, a century year that has one.
  for (const char* good : {"2026-03-02 12:00:00", "2000-02-29 23:59:59", "1970-01-01 00:00:00",
                           "2100-12-31 00:00:01"}) {
    auto t = ParseLocalTime(good);
    ASSERT_TRUE(t) << good;
    EXPECT_EQ(FormatLocalSeconds(*t), good);
  }
  struct Case {
    const char* in;
    const char* padded;
    bool logStamp;  // also the log's own form
  };
  for (const Case& c : {Case{"2025-12-17 3:24:20", "2025-12-17 03:24:20", true},
                        Case{"2026-3-2 12:0:0", "2026-03-02 12:00:00", true},
                        Case{"2024-2-29 0:0:0", "2024-02-29 00:00:00", true},
                        Case{"2026-03-2 9:05:7", "2026-03-02 09:05:07", false}}) {
    auto t = ParseLocalTime(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatLocalSeconds(*t), c.padded) << c.in;
    std::string_view rest;
    if (c.logStamp) {
      // The blank before the "x" is needed, since ParseStamp demands one after the seconds.
      // Comparing the optionals checks both that it parsed and that the two parsers agree.
      EXPECT_EQ(ParseStamp(std::string(c.in) + " x", &rest), t) << c.in;
    }
  }
  EXPECT_EQ(*ParseLocalTime("1970-01-02 00:00:01"), 86401);
  // 2026 is not a leap year, so noon on 28 February and noon on 2 March are two days apart.
  EXPECT_EQ(*ParseLocalTime("2026-03-02 12:00:00") - *ParseLocalTime("2026-02-28 12:00:00"),
            2 * 86400);
  for (const char* bad :
       {"2026-03-02T12:00:00", "2026-03-02 12:00", "2026-02-29 12:00:00", "2026-03-02 12:00:00 ",
        " 2026-3-2 12:0:0", "1900-01-01 00:00:00", "26-3-2 12:0:0", "2026-003-2 12:0:0",
        "2026-3-2 12:0:060", "2026-3-2 24:0:0", "2026-3-32 1:0:0", "2026-3-2 1:0:"}) {
    EXPECT_FALSE(ParseLocalTime(bad)) << bad;
  }
}

TEST(StatusCalendar, WorkingHoursAreHoursAndMinutes) {
  struct Case {
    const char* text;
    bool valid;
    // The defaults let the refused texts leave out their minutes.
    int start = 0, end = 0;
  };
  // "18:00-00:00" expects 1440, not 0, as its end: midnight after `-` closes the day. "24:00" is
  // good as an end but not as a start.
  const Case cases[] = {
      {"06:00-22:00", true, 360, 1320},
      {"6:00-22:00", true, 360, 1320},
      {"07:30-16:45", true, 450, 1005},
      {"22:00-06:00", true, 1320, 360},
      {"00:00-24:00", true, 0, 1440},
      {"18:00-00:00", true, 1080, 1440},
      {"06:00-06:00", false},
      {"06:00", false},
      {"06:00-22:00 ", false},
      {"6-22", false},
      {"06:0-22:00", false},
      {"25:00-26:00", false},
      {"06:60-22:00", false},
      {"24:00-06:00", false},
      {"06:00-24:01", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<WorkingHours> h = ParseWorkingHours(c.text);
    EXPECT_EQ(h.has_value(), c.valid) << c.text;
    // EXPECT_EQ does not stop the test, so without this a text wrongly refused would have its
    // empty result dereferenced below.
    if (!h || !c.valid) continue;
    EXPECT_EQ(h->start, c.start) << c.text;
    EXPECT_EQ(h->end, c.end) << c.text;
  }
}

// Only the seconds inside the hours count, across midnight and days.
TEST(StatusCalendar, WorkingSecondsBetween) {
  // A whole day holds 57600 working seconds of the first kind and 28800 of the second.
  const WorkingHours day = *ParseWorkingHours("06:00-22:00");
  const WorkingHours night = *ParseWorkingHours("22:00-06:00");
  struct Case {
    const char* from;
    const char* to;
    // Refers to `day` or `night` above, which outlive the table.
    const WorkingHours& hours;
    std::int64_t seconds;
  };
  // The same span gives different counts: from 21:00 to 03:00 the day hours hold only 21:00 to
  // 22:00, 3600 seconds, and the night hours 22:00 to 03:00, 18000. From 05:00 to 23:00 the night
  // hours count an hour at each end, 7200.
  const Case cases[] = {
      {"2026-03-01 21:00:00", "2026-03-02 03:00:00", day, 3600},
      {"2026-03-01 21:00:00", "2026-03-02 07:00:00", day, 7200},
      {"2026-03-01 21:00:00", "2026-03-02 07:00:01", day, 7201},
      {"2026-03-02 02:00:00", "2026-03-02 05:59:59", day, 0},
      {"2026-03-02 05:59:59", "2026-03-02 06:00:01", day, 1},
      {"2026-03-02 21:59:59", "2026-03-02 22:00:01", day, 1},
      {"2026-03-02 10:00:00", "2026-03-02 11:00:00", day, 3600},
      {"2026-03-01 10:00:00", "2026-03-03 10:00:00", day, 115200},
      {"2026-03-02 12:00:00", "2026-03-02 11:00:00", day, 0},
      {"2026-03-01 21:00:00", "2026-03-02 03:00:00", night, 18000},
      {"2026-03-02 05:00:00", "2026-03-02 23:00:00", night, 7200},
      {"2026-03-02 12:00:00", "2026-03-02 13:00:00", night, 0},
      {"1970-01-01 00:00:00", "1970-01-02 00:00:00", day, 57600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WorkingSecondsBetween(At(c.from), At(c.to), c.hours), c.seconds)
        << c.from << " .. " << c.to;
  // Before 1970 (a local time of a zone east of UTC near the epoch).
  EXPECT_EQ(WorkingSecondsBetween(-7200, 25200, day), 3600);
}

}  // namespace
}  // namespace rjlink::status
