/*
 * Checks how a TestEvent becomes an EventReport frame and how its time is read from text. The
 * frame test compares whole frames, so a swapped or shifted byte shows. The time test runs a table
 * of texts through ParseEventTime, each into a fresh event, and holds it to form and range but not
 * to the calendar.
 */
#include "test_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check.h"

namespace rjcheck {
namespace {

using rjlink::FrameBuffer;

TEST(RjcheckEventTest, FrameBytesFromTheValues) {
  TestEvent e;
  e.index = 0x1234;
  e.code = 255;
  e.type = 0;
  e.place = 7;
  e.year = 2255;
  e.month = 13;
  e.day = 0;
  e.hour = 25;
  e.minute = 61;
  e.second = 99;
  // The index goes high byte first (12 34), the time as hour, minute, second (19 3D 63), then day
  // before month (00 0D), and 2255 - 2000 = 255 as FF.
  EXPECT_EQ(FrameHex(TestEventFrame(e, true)), "021234FF0007193D63000DFF01000000");
  EXPECT_EQ(TestEventFrame(false).bytes, kTestEventReport);
  FrameBuffer wants = TestEventFrame(true);
  // The frame's index counts from 1, so this is the thirteenth byte.
  EXPECT_EQ(wants[kWantTextByte], 1);
}

TEST(RjcheckEventTest, TimeTakesDigitsInTheirPlacesOnly) {
  struct Row {
    // A std::string, not a C string, so that the row with an embedded NUL keeps all 19 characters.
    std::string text;
    bool ok;
    int year, month, day, hour, minute, second;
  };
  for (const Row& r : std::vector<Row>{
           {"2026-12-17 08:15:30", true, 2026, 12, 17, 8, 15, 30},
           {"2005-2-1T7:5:0", true, 2005, 2, 1, 7, 5, 0},
           {"2000-0-0 0:0:0", true, 2000, 0, 0, 0, 0, 0},
           {"2255-255-255 255:255:255", true, 2255, 255, 255, 255, 255, 255},
           {"1999-12-31 23:59:59", false, 0, 0, 0, 0, 0, 0},
           {"2256-01-01 00:00:00", false, 0, 0, 0, 0, 0, 0},
           {"2026-256-01 00:00:00", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17 08:15:300", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17 08:15", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17  08:15:30", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17 08:15:30 ", false, 0, 0, 0, 0, 0, 0},
           {"+2026-12-17 08:15:30", false, 0, 0, 0, 0, 0, 0},
           {"2026/12/17 08:15:30", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17 08:-1:30", false, 0, 0, 0, 0, 0, 0},
           {std::string("2026-12-17\0"
                        "08:15:30",
                        19),
            false, 0, 0, 0, 0, 0, 0},
           {"", false, 0, 0, 0, 0, 0, 0},
       }) {
    SCOPED_TRACE(r.text);
    TestEvent e;
    // No accepted text can give year 1, so finding it afterwards shows that a refused text left
    // the year alone.
    e.year = 1;
    bool ok = ParseEventTime(r.text, &e);
    EXPECT_EQ(ok, r.ok);
    if (ok != r.ok) continue;
    if (!r.ok) {
      EXPECT_EQ(e.year, 1);  // untouched
      continue;
    }
    EXPECT_EQ(e.year, r.year);
    EXPECT_EQ(e.month, r.month);
    EXPECT_EQ(e.day, r.day);
    EXPECT_EQ(e.hour, r.hour);
    EXPECT_EQ(e.minute, r.minute);
    EXPECT_EQ(e.second, r.second);
  }
}

}  // namespace
}  // namespace rjcheck
