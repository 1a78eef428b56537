// Conversions between the service's values and frame bytes: the clock block,
// chip numbers as hexadecimal text, and the display text folded to ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/env.h"
#include "terminal/frames.h"

namespace rjlink {

// The year bytes of frames (ClockSet byte 7, EventReport byte 12) count from
// this year.
constexpr int kYearBase = 2000;

// FoldDisplayText reads at most this many bytes of the display text, one
// frame byte each (bytes 2-16); later bytes never reach the terminal.
constexpr std::size_t kDisplayTextBytes = 15;

// Bytes 2-9: hour, minute, second, day, month, year-2000 (low 8 bits),
// weekday (1 = Monday ... 7 = Sunday), 0. No other byte is touched.
void FillClock(const LocalTime& now, FrameBuffer& frame);

// Two upper-case hexadecimal digits: 0 -> "00", 165 -> "A5".
std::string ByteToHex(std::uint8_t value);

// The first two characters as hexadecimal digits (either case); an empty text
// counts as "00", one character c as "0c". A character that is not a
// hexadecimal digit counts as the digit 0.
std::uint8_t HexToByte(std::string_view text);

// Bytes 2-16 := the first fifteen bytes of `text`, padded with blanks, the
// Czech accented letters of Windows-1250 replaced by their plain letters.
void FoldDisplayText(std::string_view text, FrameBuffer& frame);

}  // namespace rjlink
