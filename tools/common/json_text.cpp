/*
 * Builds a quoted JSON string in one pass over the bytes, escaping what JSON forbids and asking
 * Utf8SequenceLength which high bytes may be copied as they are.
 */
#include "json_text.h"

#include <cstdio>

namespace rjtools {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  char escape[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control bytes where
    // char is signed.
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
        // The loop's own ++i takes the last byte of the sequence.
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
