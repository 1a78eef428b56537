#include "terminal/encodings.h"

namespace rjlink {

namespace {

constexpr int kYearBase = 2000;
constexpr int kDisplayChars = 15;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The accented Czech letters in Windows-1250 and the plain letter for each.
char FoldByte(unsigned char c) {
  switch (c) {
    case 0xC1: return 'A';
    case 0xE1: return 'a';
    case 0xC8: return 'C';
    case 0xE8: return 'c';
    case 0xCF: return 'D';
    case 0xEF: return 'd';
    case 0xC9: return 'E';
    case 0xE9: return 'e';
    case 0xCC: return 'E';
    case 0xEC: return 'e';
    case 0xCD: return 'I';
    case 0xED: return 'i';
    case 0xD2: return 'N';
    case 0xF2: return 'n';
    case 0xD3: return 'O';
    case 0xF3: return 'o';
    case 0xD8: return 'R';
    case 0xF8: return 'r';
    case 0x8A: return 'S';
    case 0x9A: return 's';
    case 0x8D: return 'T';
    case 0x9D: return 't';
    case 0xDA: return 'U';
    case 0xFA: return 'u';
    case 0xD9: return 'U';
    case 0xF9: return 'u';
    case 0xDD: return 'Y';
    case 0xFD: return 'y';
    case 0x8E: return 'Z';
    case 0x9E: return 'z';
    default: return static_cast<char>(c);
  }
}

}  // namespace

void FillClock(const LocalTime& now, FrameBuffer& frame) {
  frame[2] = static_cast<std::uint8_t>(now.hour);
  frame[3] = static_cast<std::uint8_t>(now.minute);
  frame[4] = static_cast<std::uint8_t>(now.second);
  frame[5] = static_cast<std::uint8_t>(now.day);
  frame[6] = static_cast<std::uint8_t>(now.month);
  frame[7] = static_cast<std::uint8_t>((now.year - kYearBase) & 0xFF);
  frame[8] = static_cast<std::uint8_t>(now.weekday);
  frame[9] = 0;
}

std::string ByteToHex(std::uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[value / 16], kDigits[value % 16]};
}

std::uint8_t HexToByte(std::string_view text) {
  char high = '0';
  char low = '0';
  if (text.size() == 1) {
    low = text[0];
  } else if (text.size() >= 2) {
    high = text[0];
    low = text[1];
  }
  return static_cast<std::uint8_t>(HexValue(high) * 16 + HexValue(low));
}

void FoldDisplayText(std::string_view text, FrameBuffer& frame) {
  for (int i = 0; i < kDisplayChars; ++i) {
    unsigned char c = i < static_cast<int>(text.size()) ? static_cast<unsigned char>(text[i]) : ' ';
    frame[i + 2] = static_cast<std::uint8_t>(FoldByte(c));
  }
}

}  // namespace rjlink
