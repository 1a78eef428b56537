/*
 * Turns arbitrary bytes into UTF-8, copying well-formed sequences and widening each other high
 * byte to two bytes.
 */
#include "text.h"

namespace rjtools {

std::string AsUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else {
      // For example 0xE1 becomes C3 A1: 0xC0 | 3, then 0x80 | 0x21.
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

}  // namespace rjtools
