/*
 * Turns text into a 32-bit integer in one pass from left to right: cut at the first NUL, skip
 * blanks, take a sign or a hexadecimal prefix, then read digits to the end. TryParseInteger holds
 * the whole grammar and returns nothing at the first byte that does not fit. ParseInteger calls it
 * and turns that empty result into an exception.
 */
#include "common/parse_integer.h"

#include <string>

#include "common/errors.h"

namespace rjlink {

namespace {

constexpr int kMaxHexDigits = 8;  // 32 bits

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int32_t> TryParseInteger(std::string_view text) {
  // A NUL byte ends the text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return std::nullopt;

  bool hex = false;
  bool negative = false;
  if (text[i] == '-' || text[i] == '+') {
    negative = text[i] == '-';
    ++i;
  } else if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
    hex = true;
    ++i;
  } else if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return std::nullopt;

  if (hex) {
    std::uint32_t value = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0) return std::nullopt;
      // Leading zeros stay uncounted, so $000000001F has two significant digits and passes, while
      // the ninth digit of $123456789 is refused before it can push bits out of value.
      if (significant > 0 || digit != 0) ++significant;
      if (significant > kMaxHexDigits) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return static_cast<std::int32_t>(value);
  }

  std::int64_t value = 0;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value stays far below the 64-bit range however long the text
    // is.
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::int32_t ParseInteger(std::string_view text) {
  if (auto value = TryParseInteger(text)) return *value;
  throw ServiceError(ErrorKind::kConvertError,
                     "'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace rjlink
