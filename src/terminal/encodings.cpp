/*
 * Every conversion here accepts any input: values are narrowed, read as zero or copied unchanged,
 * and nothing is reported back. The two frame writers fill a caller's frame from byte 2 on and
 * leave byte 1, the command, to the caller; both cover bytes 2-9, so the later call wins there.
 * HexToByte undoes ByteToHex for each byte value.
 */
#include "terminal/encodings.h"

namespace rjlink {

namespace {

// The result stays within 0-15, which keeps HexToByte's sum at 255 or less.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The accented Czech letters in Windows-1250, capital and small, and the plain
// letter for each.
struct Fold {
  // Unsigned, to match FoldByte's argument: a signed char would hold these codes as negative
  // numbers and never compare equal.
  unsigned char accented;
  char plain;
};
constexpr Fold kFolds[] = {
    {0xC1, 'A'}, {0xE1, 'a'}, {0xC8, 'C'}, {0xE8, 'c'}, {0xCF, 'D'}, {0xEF, 'd'},
    {0xC9, 'E'}, {0xE9, 'e'}, {0xCC, 'E'}, {0xEC, 'e'}, {0xCD, 'I'}, {0xED, 'i'},
    {0xD2, 'N'}, {0xF2, 'n'}, {0xD3, 'O'}, {0xF3, 'o'}, {0xD8, 'R'}, {0xF8, 'r'},
    {0x8A, 'S'}, {0x9A, 's'}, {0x8D, 'T'}, {0x9D, 't'}, {0xDA, 'U'}, {0xFA, 'u'},
    {0xD9, 'U'}, {0xF9, 'u'}, {0xDD, 'Y'}, {0xFD, 'y'}, {0x8E, 'Z'}, {0x9E, 'z'},
};

char FoldByte(unsigned char c) {
  for (const Fold& fold : kFolds) {
    if (fold.accented == c) return fold.plain;
  }
  return static_cast<char>(c);
}

}  // namespace

void FillClock(const LocalTime& now, FrameBuffer& frame) {
  frame[2] = static_cast<std::uint8_t>(now.hour);
  frame[3] = static_cast<std::uint8_t>(now.minute);
  frame[4] = static_cast<std::uint8_t>(now.second);
  frame[5] = static_cast<std::uint8_t>(now.day);
  frame[6] = static_cast<std::uint8_t>(now.month);
  // The mask keeps years before the base in range too: 1999 gives -1, stored as 255.
  frame[7] = static_cast<std::uint8_t>((now.year - kYearBase) & 0xFF);
  frame[8] = static_cast<std::uint8_t>(now.weekday);
  frame[9] = 0;
}

std::string ByteToHex(std::uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  // For 165, 165 / 16 = 10 picks 'A' and 165 % 16 = 5 picks '5'.
  return {kDigits[value / 16], kDigits[value % 16]};
}

std::uint8_t HexToByte(std::string_view text) {
  char high = '0';
  char low = '0';
  // A lone character is the low digit, so "7" gives 7 and not 112.
  if (text.size() == 1) {
    low = text[0];
  } else if (text.size() >= 2) {
    high = text[0];
    low = text[1];
  }
  return static_cast<std::uint8_t>(HexValue(high) * 16 + HexValue(low));
}

void FoldDisplayText(std::string_view text, FrameBuffer& frame) {
  for (std::size_t i = 0; i < kDisplayTextBytes; ++i) {
    // Blanks past the end overwrite whatever an earlier use left in the frame.
    unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    frame[static_cast<int>(i) + 2] = static_cast<std::uint8_t>(FoldByte(c));
  }
}

}  // namespace rjlink
