// JSON text for rjcheck's machine-readable output (rjcheck --json). Pure
// functions; no allocation failure is caught here.
#pragma once

#include <string>
#include <string_view>

#include "text.h"  // Utf8SequenceLength

namespace rjtools {

// `text` (8-bit bytes, as the service and the terminal know them) as a JSON
// string in quotes: " and \ escaped, line feed, carriage return and tab as
// \n, \r, \t, other control bytes and DEL as \u00XX, well-formed UTF-8 kept,
// every other byte (a Windows-1250 letter, say) written as \u00XX on its own.
// The result is always valid JSON, whatever the bytes.
std::string JsonString(std::string_view text);

}  // namespace rjtools
