// JSON text for the companion tools' machine-readable output (rjcheck --json,
// rjstatus --json). Pure functions; no allocation failure is caught here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rjtools {

// The length of the well-formed UTF-8 sequence of two to four bytes at
// text[i] (no overlong form, no surrogate, at most U+10FFFF), or 0. `i` must
// be within `text`.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// `text` (8-bit bytes, as the service and the terminal know them) as a JSON
// string in quotes: " and \ escaped, line feed, carriage return and tab as
// \n, \r, \t, other control bytes and DEL as \u00XX, well-formed UTF-8 kept,
// every other byte (a Windows-1250 letter, say) written as \u00XX on its own.
// The result is always valid JSON, whatever the bytes.
std::string JsonString(std::string_view text);

}  // namespace rjtools
