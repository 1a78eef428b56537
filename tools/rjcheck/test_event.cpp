/*
 * Builds the event report frame that stands for a terminal's event, and reads the event's time
 * from text. ParseEventTime fills only the date and time of a TestEvent, which TestEventFrame then
 * lays out byte by byte.
 */
#include "test_event.h"

#include "plain_number.h"

namespace rjcheck {

using rjlink::FrameBuffer;

FrameBuffer TestEventFrame(const TestEvent& event, bool wantText) {
  FrameBuffer frame;
  frame[1] = rjlink::kEventReport;
  // The index goes high byte first: 300 becomes 1 and 44.
  frame[2] = static_cast<std::uint8_t>(event.index >> 8);
  frame[3] = static_cast<std::uint8_t>(event.index & 0xFF);
  frame[4] = event.code;
  frame[5] = event.type;
  frame[6] = event.place;
  frame[7] = event.hour;
  frame[8] = event.minute;
  frame[9] = event.second;
  frame[10] = event.day;
  frame[11] = event.month;
  // The year travels as an offset from kEventYearBase, so it must not lie below that base or more
  // than 255 above it.
  frame[12] = static_cast<std::uint8_t>(event.year - kEventYearBase);
  frame[kWantTextByte] = wantText ? 1 : 0;
  return frame;
}

FrameBuffer TestEventFrame(bool wantText) { return TestEventFrame(TestEvent{}, wantText); }

bool ParseEventTime(std::string_view text, TestEvent* out) {
  constexpr int kParts = 6;
  constexpr int kMaxDigits = 4;
  constexpr int kByteMax = 255;
  // The separator before each part after the first.
  constexpr const char* kBefore[kParts] = {"", "-", "-", " T", ":", ":"};
  int values[kParts] = {};
  std::size_t at = 0;
  for (int part = 0; part < kParts; ++part) {
    if (part > 0) {
      if (at >= text.size() ||
          std::string_view(kBefore[part]).find(text[at]) == std::string_view::npos)
        return false;
      ++at;
    }
    int digits = 0;
    // Stopping at four digits keeps a value at 9999 or less, so it cannot overflow; a fifth digit
    // is refused below.
    while (at < text.size() && IsDigit(text[at]) && digits < kMaxDigits) {
      values[part] = values[part] * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || (at < text.size() && IsDigit(text[at]))) return false;
  }
  if (at != text.size()) return false;
  if (values[0] < kEventYearBase || values[0] > kEventLastYear) return false;
  for (int part = 1; part < kParts; ++part) {
    // The limit is what a frame byte can hold, not the calendar: month 13 passes, 256 does not.
    if (values[part] > kByteMax) return false;
  }
  // Written only after every test has passed, so a refused text leaves `out` as it was.
  out->year = values[0];
  out->month = static_cast<std::uint8_t>(values[1]);
  out->day = static_cast<std::uint8_t>(values[2]);
  out->hour = static_cast<std::uint8_t>(values[3]);
  out->minute = static_cast<std::uint8_t>(values[4]);
  out->second = static_cast<std::uint8_t>(values[5]);
  return true;
}

}  // namespace rjcheck
