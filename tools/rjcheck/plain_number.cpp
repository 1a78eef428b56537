/*
 * Reads a number field as a sign and a magnitude. ReadPlainNumber peels off blanks, then one sign,
 * then a hexadecimal prefix, and tests what is left digit by digit with IsDigit or IsHexDigit; one
 * foreign character makes the whole text nullopt.
 */
#include "plain_number.h"

#include <algorithm>

namespace rjcheck {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<PlainNumber> ReadPlainNumber(std::string_view text) {
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  PlainNumber n;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    n.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.starts_with(prefix)) {
      base = 16;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool ok = base == 10 ? IsDigit(c) : IsHexDigit(c);
    if (!ok) return std::nullopt;
    int digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // Capping at every step keeps the sum at or below 2^40 * 16 + 15 before the next cap, so a
    // digit string of any length cannot overflow 64 bits.
    n.magnitude = std::min(kSaturated, n.magnitude * static_cast<std::uint64_t>(base) +
                                           static_cast<std::uint64_t>(digit));
  }
  return n;
}

}  // namespace rjcheck
