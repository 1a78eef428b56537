// The test event rjcheck posts or answers: its values, the EventReport frame
// that carries them, and its time as given on the command line.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "terminal/frames.h"

namespace rjcheck {

// The event that an offline event check and a live --event post stand for:
// the values of an EventReport (bytes 2-12). The defaults are the corpus's
// test event, index 1, code 1, pass type 1, place 1, 2026-12-17 08:15:30.
struct TestEvent {
  std::uint16_t index = 1;  // indexza
  std::uint8_t code = 1;    // kod
  std::uint8_t type = 1;    // typpr, the pass type
  std::uint8_t place = 1;   // misto
  int year = 2026;          // 2000-2255: the frame holds the year minus 2000
  std::uint8_t month = 12;
  std::uint8_t day = 17;
  std::uint8_t hour = 8;
  std::uint8_t minute = 15;
  std::uint8_t second = 30;
};

// The default TestEvent as an EventReport, byte 13 (want-text) 0:
//
//   byte  1     2     command EventReport
//   bytes 2-3   0, 1  event record index 1
//   byte  4     1     code
//   byte  5     1     pass type
//   byte  6     1     place
//   bytes 7-9   8, 15, 30   08:15:30
//   bytes 10-12 17, 12, 26  17 December 2026 (year minus 2000)
//   byte  13    0     want-text flag (replaced)
//   bytes 14-16 0     not read; echoed in the EventAck
constexpr std::array<std::uint8_t, 16> kTestEventReport = {2,  0,  1,  1,  1, 1, 8, 15,
                                                           30, 17, 12, 26, 0, 0, 0, 0};
constexpr int kWantTextByte = 13;
constexpr int kEventYearBase = 2000;
constexpr int kEventLastYear = kEventYearBase + 255;

// `event` as an EventReport frame, byte 13 = 1 when `wantText`.
rjlink::FrameBuffer TestEventFrame(const TestEvent& event, bool wantText);
// The default TestEvent.
rjlink::FrameBuffer TestEventFrame(bool wantText);

// "2026-12-17 08:15:30" (or "2026-12-17T08:15:30") into `out`'s date and
// time: digits only, each part 0-255 and the year 2000-2255, so that the
// impossible dates a terminal may send can be tried too. False otherwise.
bool ParseEventTime(std::string_view text, TestEvent* out);

}  // namespace rjcheck
