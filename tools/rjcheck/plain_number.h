// What a number field plainly says, as a person reads it, independent of how
// the service converts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rjcheck {

bool IsDigit(char c);
bool IsHexDigit(char c);

// A sign and a magnitude; the magnitude saturates at 2^40, far beyond any
// field's range.
struct PlainNumber {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Blanks around it, at most one sign, then decimal digits (leading zeros
// included), or hexadecimal digits after one of ParseInteger's prefixes "0x",
// "0X", "$", "x", "X". Nothing else is a plain number: nullopt.
std::optional<PlainNumber> ReadPlainNumber(std::string_view text);

}  // namespace rjcheck
