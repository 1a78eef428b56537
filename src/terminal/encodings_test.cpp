/*
 * Pins the exact bytes of each conversion, mostly with tables of cases that name themselves or
 * their input on failure. The frame tests put known values into the frame first, so that a stray
 * or a missing write shows, and read the result back through small helpers. The hexadecimal pair
 * is checked against fixed values and then against each other, since a round trip alone would also
 * pass if both were wrong in the same way.
 */
#include "terminal/encodings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "test_support.h"

namespace rjlink {
namespace {

using testing::MakeFrame;

// Widened to int so that the bytes compare with the plain numbers of a case and print as numbers
// when they differ.
std::vector<int> ClockBytes(const FrameBuffer& frame) {
  std::vector<int> bytes;
  for (int i = 2; i <= 9; ++i) bytes.push_back(frame[i]);
  return bytes;
}

struct ClockCase {
  const char* name;
  // Braced in the order year, month, day, hour, minute, second, weekday, while the frame takes the
  // time first: {2024, 3, 10, 7, 5, 9, 7} becomes 7, 5, 9, 10, 3, 24, 7, 0.
  LocalTime now;
  std::vector<int> expected;  // bytes 2-9
};

TEST(FillClockTest, WritesTheClockBlock) {
  const ClockCase cases[] = {
      {"sunday", {2024, 3, 10, 7, 5, 9, 7}, {7, 5, 9, 10, 3, 24, 7, 0}},
      {"monday", {2024, 3, 11, 0, 0, 0, 1}, {0, 0, 0, 11, 3, 24, 1, 0}},
      {"last second of a year", {2024, 12, 31, 23, 59, 59, 2}, {23, 59, 59, 31, 12, 24, 2, 0}},
      {"year 2255", {2255, 1, 1, 0, 0, 0, 1}, {0, 0, 0, 1, 1, 255, 1, 0}},
      {"year 2256 wraps", {2256, 1, 1, 0, 0, 0, 3}, {0, 0, 0, 1, 1, 0, 3, 0}},
      {"year 2000", {2000, 1, 1, 0, 0, 0, 6}, {0, 0, 0, 1, 1, 0, 6, 0}},
  };
  for (const auto& c : cases) {
    // The filler is not zero, so the 0 expected in byte 9 proves that it was written.
    FrameBuffer frame = MakeFrame({0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                   0xAA, 0xAA, 0xAA, 0xAA, 0xAA});
    FillClock(c.now, frame);
    EXPECT_EQ(ClockBytes(frame), c.expected) << c.name;
    EXPECT_EQ(frame[1], 0xAA) << c.name << ": byte 1 untouched";
    for (int i = 10; i <= 16; ++i) EXPECT_EQ(frame[i], 0xAA) << c.name << ": byte " << i;
  }
}

TEST(ByteToHexTest, TwoUpperCaseDigits) {
  // 15 and 16 sit on either side of the step into the high digit; 10 and 171 catch a table that
  // goes wrong after '9'.
  const struct {
    int value;
    const char* hex;
  } cases[] = {{0, "00"},   {10, "0A"},  {15, "0F"}, {16, "10"},
               {165, "A5"}, {171, "AB"}, {255, "FF"}};
  for (const auto& c : cases) EXPECT_EQ(ByteToHex(static_cast<std::uint8_t>(c.value)), c.hex);
}

TEST(HexToByteTest, ReadsTheFirstTwoCharacters) {
  // The text is a std::string because the last case starts with a zero byte, where a C string
  // would end. That byte counts as the digit 0, so the result is 0 * 16 + 8 = 8.
  const struct {
    std::string text;
    int value;
  } cases[] = {
      {"", 0},
      {"7", 7},
      {"f", 15},
      {"a1", 161},
      {"A1", 161},
      {"a1ff", 161},
      {"A1-anything", 161},
      {"00", 0},
      {"FF", 255},
      {"fF", 255},
      {"9", 9},
      {"10", 16},
      // A character that is not a hexadecimal digit counts as the digit 0.
      {"G1", 1},
      {"1G", 16},
      {"zz", 0},
      {" 5", 5},
      {"g", 0},
      {std::string("\0"
                   "8",
                   2),
       8},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToByte(c.text), c.value) << '"' << c.text << '"';
}

TEST(HexToByteTest, RoundTripsEveryByte) {
  // An int counter, because a std::uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int v = 0; v <= 255; ++v) {
    std::string hex = ByteToHex(static_cast<std::uint8_t>(v));
    ASSERT_EQ(HexToByte(hex), v) << hex;
    std::string lower = hex;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(HexToByte(lower), v) << lower;
  }
}

// Bytes 2-16 of the frame as a string.
std::string DisplayBytes(const FrameBuffer& frame) {
  std::string text;
  // Zero bytes are kept as characters, so the result has fifteen of them whatever the frame holds.
  for (int i = 2; i <= 16; ++i) text.push_back(static_cast<char>(frame[i]));
  return text;
}

TEST(FoldDisplayTextTest, FillsBytesTwoToSixteen) {
  // Some literals are split because a hexadecimal escape takes in all the hexadecimal digits that
  // follow: "\xED" written together with "chod" would swallow the 'c'. Texts with a zero byte
  // carry their length, 6, for the same reason as a std::string is used at all: the zero must not
  // end them. In the last case 0xC1 is the fifteenth byte and becomes 'A', while 0xC8 is the
  // sixteenth and is dropped.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty", "", std::string(15, ' ')},
      {"Prichod in Windows-1250",
       "P\xF8\xED"
       "chod",
       "Prichod        "},
      {"exactly fifteen", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
      {"twenty keeps fifteen", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
      {"8D anywhere",
       "\x8D"
       "a\x8D",
       "TaT            "},
      {"bytes outside the table unchanged", std::string("\x8C\xA0\x01\xFF\x00z", 6),
       std::string("\x8C\xA0\x01\xFF\x00z", 6) + std::string(9, ' ')},
      {"UTF-8 bytes are Windows-1250 bytes", "\xC5\x99", "\xC5\x99             "},
      {"folding after the fifteenth byte is dropped", "ABCDEFGHIJKLMN\xC1\xC8", "ABCDEFGHIJKLMNA"},
  };
  for (const auto& c : cases) {
    FrameBuffer frame = MakeFrame({0x06, 0x11, 0x22});
    // The last byte of the range starts as something other than a blank, so padding that stops one
    // short is noticed.
    frame[16] = 0x33;
    FoldDisplayText(c.text, frame);
    EXPECT_EQ(DisplayBytes(frame), c.expected) << c.name;
    EXPECT_EQ(frame[1], 0x06) << c.name << ": byte 1 untouched";
  }
}

TEST(FoldDisplayTextTest, FoldsEveryCzechLetterOfWindows1250) {
  // Capitals then small letters, each accented byte beside its plain letter.
  const struct {
    unsigned char accented;
    char plain;
  } table[] = {
      {0xC1, 'A'}, {0xC8, 'C'}, {0xCF, 'D'}, {0xC9, 'E'}, {0xCC, 'E'}, {0xCD, 'I'},
      {0xD2, 'N'}, {0xD3, 'O'}, {0xD8, 'R'}, {0x8A, 'S'}, {0x8D, 'T'}, {0xDA, 'U'},
      {0xD9, 'U'}, {0xDD, 'Y'}, {0x8E, 'Z'}, {0xE1, 'a'}, {0xE8, 'c'}, {0xEF, 'd'},
      {0xE9, 'e'}, {0xEC, 'e'}, {0xED, 'i'}, {0xF2, 'n'}, {0xF3, 'o'}, {0xF8, 'r'},
      {0x9A, 's'}, {0x9D, 't'}, {0xFA, 'u'}, {0xF9, 'u'}, {0xFD, 'y'}, {0x9E, 'z'},
  };
  for (const auto& entry : table) {
    FrameBuffer frame;
    FoldDisplayText(std::string(1, static_cast<char>(entry.accented)), frame);
    EXPECT_EQ(static_cast<char>(frame[2]), entry.plain) << "byte 0x" << ByteToHex(entry.accented);
  }
  // Every byte that the table does not list reaches the frame unchanged.
  for (int b = 0; b <= 255; ++b) {
    // The table above decides which bytes to skip, so an extra entry in the code under test fails
    // too. Byte 0 is among those checked: a text of one zero byte has length 1 and must give 0,
    // not the blank used for padding.
    bool listed = false;
    for (const auto& entry : table) listed = listed || entry.accented == b;
    if (listed) continue;
    FrameBuffer frame;
    FoldDisplayText(std::string(1, static_cast<char>(b)), frame);
    EXPECT_EQ(frame[2], b) << "byte 0x" << ByteToHex(static_cast<std::uint8_t>(b));
  }
}

}  // namespace
}  // namespace rjlink
