#include "json_text.h"

#include <cstdio>

namespace rjtools {

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t follow = (c >= 0xC2 && c <= 0xDF)   ? 1
                       : (c >= 0xE0 && c <= 0xEF) ? 2
                       : (c >= 0xF0 && c <= 0xF4) ? 3
                                                  : 0;
  if (follow == 0 || i + follow >= text.size()) return 0;
  for (std::size_t k = 1; k <= follow; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto second = static_cast<unsigned char>(text[i + 1]);
  if (c == 0xE0 && second < 0xA0) return 0;   // overlong
  if (c == 0xED && second >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && second < 0x90) return 0;   // overlong
  if (c == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
  return follow + 1;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  char escape[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A well-formed UTF-8 sequence goes through; any other byte is
      // escaped on its own.
      std::size_t length = Utf8SequenceLength(text, i);
      bool ok = length > 0;
      std::size_t follow = ok ? length - 1 : 0;
      if (ok) {
        out.append(text.substr(i, follow + 1));
        i += follow;
      } else {
        std::snprintf(escape, sizeof escape, "\\u%04X", c);
        out += escape;
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace rjtools
